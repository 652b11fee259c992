"""The floor check on small trees of its own: planted upward, same-floor and cross-ladder includes,
include loops, upward links, headers outside their room's include folder, a reach into another
room's private header, another room's namespace opened (also in each room the namespace tables
name), a file in no room, and the includes and links it lets through."""
import atexit
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import check_floors  # noqa: E402

FLOORS = """# ground first
1 low
2 mid side
3.1 high/base
3.2 high/top
4 shell
4/net.1 net/a
4/net.2 net/b
4/prac.1 prac/a
4/prac.2 prac/b
"""


def tree(files):
    root = tempfile.mkdtemp(prefix="floors-")
    atexit.register(shutil.rmtree, root, True)
    for path, text in {"floors.txt": FLOORS, **files}.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
    return root


CLEAN = {
    "low/include/zelvio/low/low.h": "#pragma once\n",
    "low/low_detail.h": "#pragma once\n",
    "low/low.cpp": '#include "zelvio/low/low.h"\n#include "low_detail.h"\n#include <vector>\n',
    "mid/include/zelvio/mid/mid.h": '#pragma once\n#include "zelvio/low/low.h"\n',
    "mid/mid.cpp": '#include "zelvio/mid/mid.h"\n',
    "side/include/zelvio/side/side.h": "#pragma once\n",
    "high/base/include/zelvio/high/base/base.h": "#pragma once\n",
    "high/top/top.cpp": '#include "zelvio/high/base/base.h"\n#include "zelvio/mid/mid.h"\n',
    "shell/include/zelvio/shell/shell.h": "#pragma once\n",
    "net/a/include/zelvio/net/a/a.h": "#pragma once\n",
    "net/b/include/zelvio/net/b/b.h": '#pragma once\n#include "zelvio/net/a/a.h"\n',
    "prac/a/include/zelvio/prac/a/a.h": "#pragma once\n",
    # A rung of a ladder reaches its lower rungs and the floors below the ladder's floor.
    "prac/b/b.cpp": '#include "zelvio/prac/a/a.h"\n#include "zelvio/high/top/top.h"\n',
    "high/top/include/zelvio/high/top/top.h": "#pragma once\n",
    "low/CMakeLists.txt": "add_library(zv_low STATIC low.cpp)\n",
    "mid/CMakeLists.txt": "add_library(zv_mid STATIC mid.cpp)\n"
                          "target_link_libraries(zv_mid PUBLIC zv_low)\n",
    "side/CMakeLists.txt": "add_library(zv_side INTERFACE)\n"
                           "target_include_directories(zv_side INTERFACE include)\n",
    "high/CMakeLists.txt": "# Two rooms' targets in one file: each is its sources' room.\n"
                           "file(GLOB TOP CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/top/*.cpp)\n"
                           "add_library(zv_top STATIC ${TOP})\n"
                           "add_library(zv_base INTERFACE)\n"
                           "target_include_directories(zv_base INTERFACE base/include)\n"
                           "target_link_libraries(zv_top PRIVATE\n  zv_base # the lower rung\n"
                           "  zv_mid zv_side)\n",
    "prac/CMakeLists.txt": "add_library(zv_prac_b STATIC b/b.cpp)\n"
                           "target_link_libraries(zv_prac_b PRIVATE zv_top)\n",
    # Tests may use anything.
    "low/tests/low_test.cpp": '#include "zelvio/high/base/base.h"\n#include "../../mid/mid.cpp"\n',
}


class CheckFloors(unittest.TestCase):
    def faults(self, extra):
        root = tree({**CLEAN, **extra})
        faults, _ = check_floors.check(root, os.path.join(root, "floors.txt"))
        return faults

    def test_clean_tree_passes(self):
        self.assertEqual(self.faults({}), [])

    def test_planted_upward_includes_fail(self):
        cases = [
            ("low/up.cpp", '#include "zelvio/mid/mid.h"\n', "low/up.cpp:1: runs up from low"),
            ("low/up.h", '#pragma once\n\n#  include <zelvio/high/base/base.h>\n',
             "low/up.h:3: runs up from low (floor 1) to high/base (floor 3.1)"),
            ("high/base/up.cpp", '#include "zelvio/high/top/top.h"\n',
             "runs up from high/base (floor 3.1) to high/top (floor 3.2)"),
            ("net/a/up.cpp", '#include "zelvio/net/b/b.h"\n',
             "runs up from net/a (floor 4/net.1) to net/b (floor 4/net.2)"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                faults = self.faults({path: text})
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(expected, faults[0])

    def test_includes_between_rooms_of_one_floor_or_beside_ladders_fail(self):
        cases = [
            ("side/s.cpp", "zelvio/mid/mid.h", "stays on floor 2 from side to mid"),
            ("prac/b/x.cpp", "zelvio/net/a/a.h",
             "crosses ladders from prac/b (floor 4/prac.2) to net/a (floor 4/net.1)"),
            ("net/b/x.cpp", "zelvio/prac/a/a.h",
             "crosses ladders from net/b (floor 4/net.2) to prac/a (floor 4/prac.1)"),
            ("shell/x.cpp", "zelvio/net/b/b.h",
             "stands beside: from shell (floor 4) to net/b (floor 4/net.2)"),
            ("net/a/x.cpp", "zelvio/shell/shell.h",
             "stands beside: from net/a (floor 4/net.1) to shell (floor 4)"),
        ]
        for path, header, expected in cases:
            with self.subTest(path=path, header=header):
                faults = self.faults({path: f'#include "{header}"\n'})
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(f"{path}:1: {expected}: {header}", faults[0])

    def test_each_include_of_a_loop_is_named(self):
        loops = [
            # Floor-mates: each include stays on its floor.
            ({"mid/loop.cpp": '#include "zelvio/side/side.h"\n',
              "side/loop.cpp": '#include "zelvio/mid/mid.h"\n'},
             ["mid/loop.cpp:1: stays on floor 2", "side/loop.cpp:1: stays on floor 2"]),
            # A room and a ladder on its floor: each include stands beside.
            ({"shell/loop.cpp": '#include "zelvio/net/b/b.h"\n',
              "net/b/loop.cpp": '#include "zelvio/shell/shell.h"\n'},
             ["shell/loop.cpp:1: stands beside", "net/b/loop.cpp:1: stands beside"]),
            # Across floors: the include that closes the loop runs up.
            ({"low/loop.cpp": '#include "zelvio/high/top/top.h"\n'}, ["low/loop.cpp:1: runs up"]),
        ]
        for files, expected in loops:
            with self.subTest(files=sorted(files)):
                faults = self.faults(files)
                self.assertEqual(len(faults), len(expected), faults)
                for fault, want in zip(sorted(faults), sorted(expected)):
                    self.assertTrue(fault.startswith(want), (fault, want))

    def test_links_that_do_not_go_down_fail(self):
        cases = [
            ("low/CMakeLists.txt", "add_library(zv_low STATIC low.cpp)\n"
             "target_link_libraries(zv_low PRIVATE zv_mid)\n",
             "low/CMakeLists.txt:2: zv_low links zv_mid: runs up from low (floor 1) to mid"),
            ("side/CMakeLists.txt", "add_library(zv_side INTERFACE)\n"
             "target_include_directories(zv_side INTERFACE include)\n"
             "target_link_libraries(zv_side INTERFACE\n  zv_low\n  zv_mid)\n",
             "side/CMakeLists.txt:3: zv_side links zv_mid: stays on floor 2 from side to mid"),
            ("prac/CMakeLists.txt", "add_library(zv_prac_b STATIC b/b.cpp)\n"
             "add_library(zv_net_a STATIC ${CMAKE_CURRENT_SOURCE_DIR}/../net/a/a.cpp)\n"
             "target_link_libraries(zv_prac_b PRIVATE zv_net_a) # a library of the network\n",
             "prac/CMakeLists.txt:3: zv_prac_b links zv_net_a: crosses ladders from prac/b"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                faults = self.faults({path: text})
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(expected, faults[0])

    def test_headers_outside_their_rooms_include_folder_fail(self):
        cases = [
            ("mid/include/zelvio/low/extra.h", "mid publishes"),
            ("high/base/sub/include/zelvio/high/base/extra.h", "in a folder below the room"),
            ("net/b/include/zelvio/net/a/extra.h", "in another room's name"),
            ("prac/b/include/zelvio/prac/extra.h", "above its room's name"),
        ]
        for path, why in cases:
            with self.subTest(why=why):
                faults = self.faults({path: "#pragma once\n"})
                self.assertEqual(len(faults), 1, faults)
                self.assertRegex(faults[0], f"^{path}: a header of [a-z/]+ stands outside ")

    def test_reaching_another_rooms_private_header_fails(self):
        for text in ('#include "../../low/low_detail.h"\n', '#include "../low/low_detail.h"\n'):
            with self.subTest(text=text):
                path = "high/top/reach.cpp" if text.startswith('#include "../../') else "mid/reach.cpp"
                faults = self.faults({path: text})
                self.assertEqual(len(faults), 1, faults)
                self.assertIn("reaches low's private header low/low_detail.h", faults[0])

    def test_namespaces_that_are_not_the_rooms_own_fail(self):
        cases = [
            ("mid/other.cpp", "namespace zv::low {\nint f();\n}\n", "mid/other.cpp:1: opens zv::low"),
            ("mid/near.cpp", "namespace zv::midway {\n}\n", "mid/near.cpp:1: opens zv::midway"),
            ("net/b/b.cpp", "namespace zv::net {\n}\n", "net/b/b.cpp:1: opens zv::net, not net/b's zv::b"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                faults = self.faults({path: text})
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(expected, faults[0])
        # Its own, what stands under it, and a class of another room declared.
        self.assertEqual(self.faults({"mid/own.cpp": "namespace zv::mid {\n}\n"
                                                     "namespace zv::mid::detail {\n}\n"
                                                     "namespace zv::low {\nclass Low;\n}\n"}), [])

    def test_rooms_named_apart_shared_or_by_table_hold_their_own_namespace(self):
        """The real tables: every room they name, the catalogue's apart rooms included."""
        apart = list(check_floors.APART)
        shared = [(folder, folder + "/inner") for folder in check_floors.SHARED_NAMESPACE]
        own = [room for room in check_floors.OWN_NAMESPACE if room != "src/core"]
        rooms = ["src/core"] + apart + own + [r for pair in shared for r in pair]
        floors = "1 " + " ".join(dict.fromkeys(rooms)) + "\n"
        cases = []  # (room, namespace opened, expected own namespace or None when allowed)
        for room in apart:
            leaf = "zv::" + room.rsplit("/", 1)[-1]
            cases += [(room, leaf, None), (room, "zv::catalog", leaf)]
        for folder, inner in shared:
            name = check_floors.SHARED_NAMESPACE[folder]
            cases += [(inner, name, None), (inner, "zv::inner", name), (folder, name, None)]
        for room in own:
            name = check_floors.OWN_NAMESPACE[room]
            cases += [(room, name, None), (room, "zv::" + room.rsplit("/", 1)[-1], name)]
        cases.append(("src/core", "zv", None))
        for room, opened, expected in cases:
            with self.subTest(room=room, opened=opened):
                root = tree({"floors.txt": floors, f"{room}/x.cpp": f"namespace {opened} {{\n}}\n"})
                faults, _ = check_floors.check(root, os.path.join(root, "floors.txt"))
                if expected is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(faults, [f"{room}/x.cpp:1: opens {opened}, not {room}'s {expected}"])

    def test_file_in_no_room_fails(self):
        faults = self.faults({"stray/stray.cpp": "int x;\n"})
        self.assertEqual(faults, ["stray/stray.cpp: stands in no room of the floor list"])

    def test_a_room_listed_twice_is_refused(self):
        root = tree({})
        with open(os.path.join(root, "floors.txt"), "a") as f:
            f.write("3 low\n")
        with self.assertRaises(SystemExit):
            check_floors.check(root, os.path.join(root, "floors.txt"))


if __name__ == "__main__":
    unittest.main()
