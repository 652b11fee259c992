"""The floor check on small trees of its own: a planted upward include, a reach into another
room's private header, a file in no room, and the includes it lets through."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import check_floors  # noqa: E402

FLOORS = """# ground first
1 low
2 mid
2.1 high/base
2.2 high/top
"""


def tree(files):
    root = tempfile.mkdtemp(prefix="floors-")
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
    "mid/mid.cpp": '#include "zelvio/mid/mid.h"\n#include "zelvio/high/base/base.h"\n',
    "high/base/include/zelvio/high/base/base.h": "#pragma once\n",
    "high/top/top.cpp": '#include "zelvio/high/base/base.h"\n#include "zelvio/mid/mid.h"\n',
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
             "low/up.h:3: runs up from low (floor 1) to high/base (floor 2.1)"),
            ("high/base/up.cpp", '#include "zelvio/high/top/top.h"\n',
             "runs up from high/base (floor 2.1) to high/top (floor 2.2)"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                extra = {path: text, "high/top/include/zelvio/high/top/top.h": "#pragma once\n"}
                faults = self.faults(extra)
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(expected, faults[0])

    def test_reaching_another_rooms_private_header_fails(self):
        for text in ('#include "../../low/low_detail.h"\n', '#include "../low/low_detail.h"\n'):
            with self.subTest(text=text):
                path = "high/top/reach.cpp" if text.startswith('#include "../../') else "mid/reach.cpp"
                faults = self.faults({path: text})
                self.assertEqual(len(faults), 1, faults)
                self.assertIn("reaches low's private header low/low_detail.h", faults[0])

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
