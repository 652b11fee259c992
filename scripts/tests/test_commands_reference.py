"""The command reference's generator on a small tree of its own: what it reads from the code,
and the faults its check must catch."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "commands_reference.py")

TABLE = """\
ZV_COMMAND(photo_set_rating, 4, sync)
ZV_COMMAND(catalog_create, 2, sync)
ZV_COMMAND(export_start_now, 14, async)
"""

PHOTOS = """\
// c.req<int>("commented") is not read.
Result<std::int32_t> read_rating(cmd::Ctx& c) { return c.req<int>("rating"); }
std::optional<std::string> read_text(cmd::Ctx& c, const char* key = "note") {
  return c.opt<std::string>(key);
}
Result<json> cmd_photo_set_rating(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<std::string>("photoId");
  auto note = read_text(c);
  auto by = read_text(c, "author");
  return read_rating(c);
}
void register_photo_commands(cmd::Registry& r) {
  r.add("photo_set_rating", Mode::Sync, &cmd_photo_set_rating);
}
"""

CATALOG = """\
struct CreateCatalogParams {
  std::string path;
  std::optional<std::string> practitioner_id;
  static Result<CreateCatalogParams> from_json(const json& j) {
    FieldReader r(j, "struct CreateCatalogParams");
    r.req("path", p.path).opt("practitioner_id", p.practitioner_id);
    return r.finish(std::move(p));
  }
};
Result<json> create(cmd::Ctx& c) {
  auto p = c.req<CreateCatalogParams>("params");
  (void)c.app().emit("catalog:created", json(p.path));
  return nullptr;
}
void register_store_commands(cmd::Registry& r) { r.add("catalog_create", cmd::Mode::Sync, &create); }
"""

EVENT_NOTES = """\
### catalog:created
A catalogue was created: its folder (text).
"""

EXPORT = """\
Result<json> start_now(cmd::Ctx&) { return nullptr; }
void register_commands(cmd::Registry& r) {
  r.add("export_start_now", cmd::Mode::Async,
        start_now);
}
"""


class GeneratorTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="commands-reference-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.write("src/cmd/command_names.def", TABLE)
        self.write("src/catalog/photos/rating.cpp", PHOTOS)
        self.write("src/catalog/store/commands.cpp", CATALOG)
        self.write("src/export/commands.cpp", EXPORT)
        self.write("docs/event_notes.md", EVENT_NOTES)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))

    def read(self, rel):
        with open(os.path.join(self.root, rel), encoding="utf-8") as f:
            return f.read()

    def run_script(self, *args):
        return subprocess.run([sys.executable, SCRIPT, "--root", self.root, *args],
                              capture_output=True, text=True, timeout=60)

    def test_facts_come_from_the_bodies_and_their_helpers(self):
        self.assertEqual(self.run_script().returncode, 0)
        ref = self.read("docs/COMMANDS.md")
        rating = ref[ref.index("### photo_set_rating"):]
        rating = rating[:rating.find("\n### ", 5) if "\n### " in rating[5:] else None]
        self.assertIn("*synchronous; states: `CatalogState`*", rating)
        self.assertIn("| `photoId` | text |  |", rating)
        self.assertIn("| `note` | text | optional |", rating)
        self.assertIn("| `rating` | integer |  |", rating)  # read by the helper
        self.assertIn("| `author` | text | optional |", rating)  # the key the call gives
        self.assertNotIn("commented", ref)
        self.assertIn("| `params` | record [`CreateCatalogParams`](records.md#createcatalogparams) |", ref)
        self.assertIn("Answer: integer.", rating)  # the helper's declared result
        self.assertIn("### export_start_now\n\n*asynchronous*\n\nNo arguments.\n\nAnswer: null.", ref)
        records = self.read("docs/records.md")
        self.assertIn("| `path` | text | required |  |  |", records)
        self.assertIn("| `practitioner_id` | text | optional | absent |  |", records)
        self.assertIn("## `catalog:created`\n\n*emitted by catalog/store*", self.read("docs/events.md"))
        self.assertEqual(self.run_script("--check").returncode, 0)

    def test_check_fails_when_the_reference_and_the_code_part(self):
        self.assertEqual(self.run_script().returncode, 0)
        # A command registered after the reference was written.
        self.write("src/cmd/command_names.def", TABLE + "ZV_COMMAND(photo_set_label, 4, sync)\n")
        self.write("src/catalog/photos/label.cpp", """\
            Result<json> set_label(cmd::Ctx& c) { return c.req<std::string>("labelId"); }
            void reg(cmd::Registry& r) { r.add("photo_set_label", Mode::Sync, &set_label); }
            """)
        r = self.run_script("--check")
        self.assertEqual(r.returncode, 1)
        self.assertIn("photo_set_label is registered but missing from docs/COMMANDS.md", r.stderr)
        # A command the reference names that is no longer registered.
        os.remove(os.path.join(self.root, "src/catalog/photos/label.cpp"))
        self.assertEqual(self.run_script().returncode, 0)
        os.remove(os.path.join(self.root, "src/export/commands.cpp"))
        r = self.run_script("--check")
        self.assertEqual(r.returncode, 1)
        self.assertIn("export_start_now is in docs/COMMANDS.md but not registered", r.stderr)
        # A key the body stopped reading changes the facts.
        self.assertEqual(self.run_script().returncode, 0)
        self.write("src/catalog/photos/rating.cpp", PHOTOS.replace('"photoId"', '"photo"'))
        r = self.run_script("--check")
        self.assertEqual(r.returncode, 1)
        self.assertIn("docs/COMMANDS.md is not what the code gives", r.stderr)

    def test_notes_must_name_registered_commands_and_keys_their_bodies_read(self):
        self.write("docs/command_notes.md", """\
            ### catalog_create
            - `params.path`: the catalogue's folder.
            - `params.owner`: no such field.

                {"id":1,"cmd":"catalog_create","args":{"params":{"path":"/x","colour":1}}}

            ### photo_set_rating
            - `stars`: not read.

                {"id":2,"cmd":"photo_set_rating","args":{"photoId":"p"}}

            ### photo_delete_all
            Not registered.
            """)
        r = self.run_script()
        self.assertEqual(r.returncode, 1)
        for text in ["photo_delete_all is not a registered command",
                     "catalog_create documents `params.owner`, which its record does not read",
                     "catalog_create example passes `params.colour`, which its record does not read",
                     "photo_set_rating documents `stars`, which its body does not read",
                     "photo_set_rating example leaves out the required `rating`"]:
            self.assertIn(text, r.stderr)
        self.assertNotIn("params.path", r.stderr)
        self.write("docs/command_notes.md", """\
            ### catalog_create
            - `params.path`: the catalogue's folder.

                {"id":1,"cmd":"catalog_create","args":{"params":{"path":"/x"}}}
            """)
        self.assertEqual(self.run_script().returncode, 0)
        self.assertIn("- `params.path`: the catalogue's folder.", self.read("docs/COMMANDS.md"))

    def test_check_fails_on_a_record_an_answer_or_an_event_left_undescribed(self):
        self.write("src/cmd/command_names.def", TABLE + "ZV_COMMAND(photo_turn, 4, sync)\n")
        self.write("src/catalog/photos/turn.h", """\
            struct TurnParams {
              std::string photo_id;
              std::int32_t quarter = 1;
              static Result<TurnParams> from_json(const json& j);
            };
            enum class Turn { quarter, half };
            struct TurnResult {
              std::int32_t orientation = 1;
              Turn turn = Turn::quarter;
              ordered_json to_json() const;
            };
            Result<TurnResult> turn(const TurnParams& p);
            """)
        self.write("src/catalog/photos/turn.cpp", """\
            Result<TurnParams> TurnParams::from_json(const json& j) { return by_position(j); }
            const char* to_text(Turn t) {
              switch (t) {
                case Turn::quarter: return "quarter";
                case Turn::half: return "180";
              }
              return "quarter";
            }
            ordered_json TurnResult::to_json() const {
              ordered_json o;
              o["orientation"] = orientation;
              o["turn"] = to_text(turn);
              return o;
            }
            Result<json> rows_of(const std::string& id) { return opaque(id); }
            Result<json> photo_turn(cmd::Ctx& c) {
              auto p = c.req<TurnParams>("params");
              (void)c.app().emit("photo:turned", json{{"photoId", p.photo_id}});
              if (p.quarter == 0) return rows_of(p.photo_id);
              return record_answer(turn(p));
            }
            void reg(cmd::Registry& r) { r.add("photo_turn", Mode::Sync, &photo_turn); }
            """)
        self.write("docs/record_notes.md", """\
            ### TurnResult
            - `orientation`: the EXIF orientation after the turn.
            - `angle`: not written.
            """)
        r = self.run_script()
        self.assertEqual(r.returncode, 1)
        for text in ["records: TurnParams has no fields",
                     "commands: photo_turn has no answer",
                     "events: photo:turned has no payload",
                     "record notes: TurnResult documents `angle`, which the code does not read or write"]:
            self.assertIn(text, r.stderr)
        self.assertNotIn("TurnResult has no fields", r.stderr)
        # Each described by hand where the code does not say.
        self.write("docs/record_notes.md", """\
            ### TurnParams
            Read by position: `[photoId, quarter]`.
            - `photoId`: the photo.
            - `quarter`: how many quarter turns, clockwise.

            ### TurnResult
            - `orientation`: the EXIF orientation after the turn.
            """)
        self.write("docs/command_notes.md", """\
            ### photo_turn
            Answer: a record [`TurnResult`](records.md#turnresult); for no turn, the photo's rows.

                {"id":1,"cmd":"photo_turn","args":{"params":{"photoId":"p","quarter":1}}}
            """)
        self.write("docs/event_notes.md", EVENT_NOTES + "\n### photo:turned\nA photo was turned: `{\"photoId\"}`.\n")
        r = self.run_script()
        self.assertEqual(r.returncode, 0, r.stderr)
        records = self.read("docs/records.md")
        self.assertIn("## TurnParams\n\nRead by position", records)
        self.assertIn("| `quarter` | how many quarter turns, clockwise. |", records)
        self.assertIn("| `orientation` | integer | the EXIF orientation after the turn. |", records)
        self.assertIn('| `turn` | text: "quarter", "180" |  |', records)  # its writer's texts
        self.assertEqual(self.run_script("--check").returncode, 0)

    def test_record_types_read_from_tables_pairs_and_nested_enumerations(self):
        self.write("src/cmd/command_names.def", TABLE + "ZV_COMMAND(recipe_get, 14, sync)\n")
        self.write("src/export/recipe.h", """\
            enum class Kind { Absent, Old };
            enum class Scale { none, long_edge };
            enum class Preset { gmail, custom };
            struct Recipe {
              enum class Kind { PhotoAbsente, RecadrageAncien };
              Kind kind = Kind::PhotoAbsente;
              Scale scale = Scale::none;
              Preset preset = Preset::gmail;
              std::uint16_t port = 587;
              std::optional<std::pair<float, float>> place;
              std::pair<std::uint32_t, std::uint32_t> screen;
              static Result<Recipe> from_json(const json& j) {
                FieldReader r(j, "struct Recipe");
                r.opt("kind", p.kind).opt("port", p.port).opt("place", p.place).req("screen", p.screen)
                 .opt("scale", p.scale).opt("preset", p.preset);
                return r.finish(std::move(p));
              }
            };
            """)
        self.write("src/export/recipe.cpp", """\
            constexpr std::array<const char*, 2> kKinds = {"photo_absente", "recadrage_ancien"};
            constexpr const char* kScales[] = {"none", "long_edge"};
            struct Info { Preset preset; const char* text; const char* host; };
            constexpr Info kPresets[] = {{Preset::gmail, "gmail", "smtp.gmail.com"},
                                         {Preset::custom, "custom", ""}};
            const Info& info(Preset p) { for (const auto& i : kPresets) if (i.preset == p) return i; return kPresets[1]; }
            const char* kind_text(Recipe::Kind k) { return kKinds[static_cast<int>(k)]; }
            const char* to_text(Scale v) { return kScales[int(v)]; }
            const char* to_text(Preset p) { return info(p).text; }
            const char* preset_host(Preset p) { return info(p).host; }
            Result<json> recipe_get(cmd::Ctx& c) { auto r = c.req<Recipe>("recipe"); return nullptr; }
            void reg(cmd::Registry& r) { r.add("recipe_get", Mode::Sync, &recipe_get); }
            """)
        self.write("docs/command_notes.md", """\
            ### recipe_get
            Answer: null.

                {"id":1,"cmd":"recipe_get","args":{"recipe":{"screen":[1,2]}}}
            """)
        r = self.run_script()
        self.assertEqual(r.returncode, 0, r.stderr)
        records = self.read("docs/records.md")
        for row in ['| `kind` | text: "photo_absente", "recadrage_ancien" | optional | "photo_absente" |',
                    '| `scale` | text: "none", "long_edge" | optional | "none" |',
                    '| `preset` | text: "gmail", "custom" | optional | "gmail" |',
                    '| `port` | integer | optional | 587 |',
                    '| `place` | list of 2 number | optional | absent |',
                    '| `screen` | list of 2 integer | required |  |']:
            self.assertIn(row, records)

    def test_check_fails_on_an_event_key_the_emitting_code_does_not_write(self):
        # The event's name is a constant of a public header; the payload is built in the folder
        # above it.
        self.write("src/network/ftp/include/zelvio/ftp/events.h",
                   'inline constexpr const char* kFtpFileEvent = "ftp:file";\n')
        self.write("src/network/ftp/payload.cpp", """\
            ordered_json file_payload(const std::string& n) {
              ordered_json j;
              j["name"] = n;
              return j;
            }
            void announce(host::App& app, const std::string& n) { app.emit(kFtpFileEvent, file_payload(n)); }
            """)
        self.write("docs/event_notes.md", EVENT_NOTES + textwrap.dedent("""
            ### ftp:file
            A file came in: `{"name","size":n}`.
            """))
        r = self.run_script()
        self.assertEqual(r.returncode, 1)
        self.assertIn("event notes: ftp:file documents `size`, which the code emitting it does not write",
                      r.stderr)
        self.assertNotIn("documents `name`", r.stderr)
        self.write("docs/event_notes.md", EVENT_NOTES + textwrap.dedent("""
            ### ftp:file
            A file came in: `{"name"}`.
            """))
        r = self.run_script()
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
