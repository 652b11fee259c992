"""Shared pieces of the gallery tests: the sqlite3 command-line tool as the outside writer and
reader, and calls whose arguments are written as raw JSON text."""
import json
import os
import subprocess

# The keys of the gallery's search record, in their written order.
PARAM_KEYS = ["searchText", "patientIds", "dateFrom", "dateTo", "capturedDay", "tagCodes",
              "pickStatus", "minRating", "maxRating", "ratings", "colorLabels", "labelIds",
              "hashtagIds", "specialtyIds", "classIds", "photoIds", "limit", "offset", "sortBy",
              "sortOrder", "excludeDemo"]


def sqlite_cli(db_path, script):
    """Runs a script with the sqlite3 program beside the running application; gives its output
    lines split on '|'."""
    out = subprocess.run(["sqlite3", "-batch", "-cmd", ".timeout 10000", db_path],
                         input=script, capture_output=True, text=True, check=True)
    if out.stderr.strip():
        raise AssertionError("sqlite3: " + out.stderr)
    # Only "\n" ends a row: a stored text may hold other line-breaking characters.
    if not out.stdout:
        return []
    return [line.split("|") for line in out.stdout.removesuffix("\n").split("\n")]


def q(text):
    """A text as an SQL literal."""
    return "'" + text.replace("'", "''") + "'"


def call_json_text(bridge, cmd, args_text):
    """One call whose arguments are the given JSON text, unchanged (numbers such as 1e2 or 20.0
    keep their written form); gives the whole answer."""
    with bridge._lock:
        bridge._next += 1
        call_id = bridge._next
        line = '{"id":%d,"cmd":%s,"args":%s}\n' % (call_id, json.dumps(cmd), args_text)
        bridge.sock.sendall(line.encode())
    return bridge.wait(call_id)


def cache_thumbnails_dir(app):
    return os.path.join(app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop", "thumbnails")
