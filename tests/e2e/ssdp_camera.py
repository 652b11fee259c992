"""A stand-in camera for SSDP searches: joins the group on one address and answers every
M-SEARCH with the datagrams of a JSON file (texts with {st} for the request's search target),
sent from its own address. Used by test_camera_discovery.py inside a network namespace."""
import json
import socket
import struct
import sys


def main():
    address, answers_file = sys.argv[1], sys.argv[2]
    with open(answers_file) as f:
        answers = json.load(f)
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.bind(("0.0.0.0", 1900))
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                  struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(address)))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.bind((address, 0))
    print("ready", flush=True)
    while True:
        data, sender = rx.recvfrom(4096)
        text = data.decode("utf-8", "replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = ""
        for line in text.split("\r\n"):
            if line.upper().startswith("ST:"):
                st = line[3:].strip()
        print("search", st, sender[0], flush=True)
        for a in answers.get(st, answers.get("*", [])):
            tx.sendto(a.replace("{st}", st).encode(), sender)


if __name__ == "__main__":
    main()
