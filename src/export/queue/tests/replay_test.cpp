/*
 * Replays a photo's edit history from the database and checks the adjustments and geometry that
 * come out. Each case gives a list of edits, a cursor and a predicate. The fixture writes them as
 * a new photo with its history rows, calls load_export_adjustments and returns the pair it
 * produced, which the predicate then judges. All cases run in one test and share one database, so
 * they are kept apart only by their photo ids.
 */
#include <functional>

#include "export_fixture.h"
#include "zelvio/export/queue/sources.h"

namespace zv::export_queue::testing {
using namespace export_records;
namespace {

// One history row, whose sequence is its index in the list. The value has no NULL form: it is
// bound as it stands, even when it is not valid JSON.
struct Edit {
  const char* type;  // nullptr: NULL edit_type
  const char* path;  // nullptr: NULL parameter_path
  const char* value;
};

class Replay : public ExportTest {
 protected:
  // The order follows the references: the base class prepares the database first, then the
  // patient, then the session that names it, and photos are later added to that session.
  void SetUp() override {
    ExportTest::SetUp();
    patient("pa", "Anne", "Martin");
    session("s1", "pa");
  }
  // A photo whose history is `edits` (sequences 0, 1, ...) with the cursor at `cursor`.
  std::pair<gpu::ExportAdjustments, ExportTransforms> replay(const std::vector<Edit>& edits,
                                                             std::optional<std::int64_t> cursor) {
    // A new id for each call keeps one case from reading the rows of another.
    const std::string id = "p" + std::to_string(++n_);
    // An absent cursor is written as NULL and not as 0, because 0 means that the first row
    // applies.
    photo(id, "s1", {{"current_sequence", cursor ? sql::Value(*cursor) : sql::Value()}});
    for (std::size_t i = 0; i < edits.size(); ++i) {
      const Edit& e = edits[i];
      exec(
          "INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, "
          "sequence, edit_type) VALUES (?, ?, ?, ?, ?)",
          {id, e.path ? sql::Value(e.path) : sql::Value(), e.value, std::int64_t(i),
           e.type ? sql::Value(e.type) : sql::Value()});
    }
    auto r = load_export_adjustments(db(), id);
    // ASSERT_TRUE cannot be used in a function that returns a value. After a failure the predicate
    // gets a default pair, which may satisfy it, but the test has already been marked as failed.
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::pair<gpu::ExportAdjustments, ExportTransforms>{};
  }
  int n_ = 0;
};

using Check = std::function<bool(const gpu::ExportAdjustments&, const ExportTransforms&)>;

// Geometry rows follow their own rules. Quarter turns wrap round four, so 5 gives 1 and -1 gives
// 3, while 2.5 is ignored and leaves the 3. Rotation replaces the previous value: two rows of 90
// give 90, not 180. A flip object sets the flag it names and keeps the other, and a bare true
// changes neither.
TEST_F(Replay, HistoryRowsBecomeParametersAndGeometry) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    // Index of the last row that applies, itself included: with 0 and two exposure rows, 1.5
    // counts and the 3 after it does not.
    std::optional<std::int64_t> cursor;
    Check check;
  };
  // Captured by reference in the first case, so it must be declared before the table and outlive
  // it.
  const gpu::ExportAdjustments defaults;
  // A value has to parse as JSON before its type matters. For grainSize, the bare word coarse does
  // not parse, so the row is skipped and the earlier 10 stays; a quoted "10" parses but is a
  // string, so it gives the fallback 25. A reset clears both adjustments and geometry, and a row
  // with a NULL type still applies as an adjustment. A preset that sets temperature removes an
  // earlier wb, but keeps one it brings itself.
  const std::vector<Case> cases = {
      {"no history, NULL cursor",
       {},
       std::nullopt,
       [&](auto& a, auto& t) { return a == defaults && t == ExportTransforms{}; }},
      {"undone rows ignored",
       {{"adjustment", "exposure", "1.5"}, {"adjustment", "exposure", "3"}},
       0,
       [](auto& a, auto&) { return a.exposure == 1.5f; }},
      {"reset drops what came before",
       {{"adjustment", "contrast", "20"},
        {"rotation", nullptr, "90"},
        {"reset", nullptr, "{}"},
        {nullptr, "brightness", "5"}},
       3,
       [](auto& a, auto& t) { return a.contrast == 0 && a.brightness == 5 && t.rotation == 0; }},
      {"grainSize: bare word skipped, string gives its fallback",
       {{"adjustment", "grainSize", "10"}, {"adjustment", "grainSize", "coarse"}},
       1,
       [](auto& a, auto&) { return a.grain_size == 10; }},
      {"grainSize from a JSON string",
       {{"adjustment", "grainSize", "\"10\""}},
       0,
       [](auto& a, auto&) { return a.grain_size == 25; }},
      {"renamed paths",
       {{"adjustment", "whites", "12"},
        {"adjustment", "vignetteIntensity", "9"},
        {"adjustment", "vignetteAmount", "-30"},
        {"adjustment", "vignetteMidpoint", "null"}},
       3,
       [](auto& a, auto&) {
         // whites is stored as white_point, the later of the two vignette rows decides the amount,
         // and a null midpoint leaves the size at 50.
         return a.white_point == 12 && a.vignette_amount == -30 && a.vignette_size == 50;
       }},
      {"preset with temperature clears wb",
       {{"adjustment", "wb", "[5200,3,5000]"}, {"preset", nullptr, R"({"temperature":10})"}},
       1,
       [](auto& a, auto&) { return !a.wb && a.temperature == 10; }},
      {"preset with temperature and wb keeps its wb",
       {{"preset", nullptr, R"({"temperature":10,"wb":[4000,0,5000],"exposure":1})"}},
       0,
       [](auto& a, auto&) { return a.wb == json::parse("[4000,0,5000]") && !a.tone; }},
      {"lumaCurve wins over curves.luma",
       {{"preset", nullptr,
         R"({"curves":{"luma":[{"x":0,"y":0}],"red":[{"x":1,"y":2},{"x":"a","y":1}]},"lumaCurve":[{"x":5,"y":6}]})"}},
       0,
       [](auto& a, auto&) {
         // The x of 5 shows that the point came from lumaCurve. In red, the point whose x is "a"
         // is dropped on its own and the other is kept.
         return a.curves && a.curves->luma.size() == 1 && a.curves->luma[0].x == 5 &&
                a.curves->red.size() == 1 && !a.tone_curves;
       }},
      {"crop width 0 keeps the previous crop",
       {{"crop", nullptr, R"({"x":1,"y":2,"width":300,"height":200,"padOutside":true})"},
        {"crop", nullptr, R"({"x":0,"y":0,"width":0,"height":10})"}},
       1,
       [](auto&, auto& t) {
         // A crop of zero width is refused whole, so the 300 by 200 one stays with its
         // pad_outside. It gave no rotationAngle, which reads as 0.
         return t.crop && t.crop->width == 300 && t.crop->pad_outside &&
                t.crop->rotation_angle == 0;
       }},
      {"crop inside a JSON string",
       {{"straighten", nullptr,
         R"("{\"x\":1,\"y\":2,\"width\":30,\"height\":20,\"rotationAngle\":2.5}")"}},
       0,
       [](auto&, auto& t) { return t.crop && t.crop->rotation_angle == 2.5; }},
      {"orientation 5 gives 1",
       {{"orientation", nullptr, R"({"quarterTurns":5})"}},
       0,
       [](auto&, auto& t) { return t.orientation_quarter_turns == 1; }},
      {"orientation -1 gives 3, 2.5 changes nothing",
       {{"orientation", nullptr, R"({"quarterTurns":-1})"},
        {"orientation", nullptr, R"({"quarterTurns":2.5})"}},
       1,
       [](auto&, auto& t) { return t.orientation_quarter_turns == 3; }},
      {"flip object sets one flag, bare true nothing",
       {{"flip", nullptr, R"({"flipV":true})"},
        {"flip", nullptr, R"({"flipH":true})"},
        {"flip", nullptr, "true"}},
       2,
       [](auto&, auto& t) { return t.flip_h && t.flip_v; }},
      {"flip from a bare word at its path",
       {{"flip", "flipH", "\"true"}},
       0,
       [](auto&, auto& t) { return t.flip_h && !t.flip_v; }},
      {"rotation from quoted text, JSON, and no accumulation",
       {{"rotation", nullptr, "\"90\""}, {"rotation", nullptr, R"({"rotation":90})"}},
       1,
       [](auto&, auto& t) { return t.rotation == 90; }},
      {"an unknown hsl property creates the group only",
       {{"adjustment", "hsl.reds.chroma", "40"}},
       0,
       [](auto& a, auto&) { return a.hsl && *a.hsl == gpu::LegacyHsl{}; }},
      {"hsl and colour grading paths",
       {{"adjustment", "hsl.aquas.saturation", "40"},
        {"adjustment", "colorGrading.midtones.hue", "120"},
        {"adjustment", "colorGrading.balance", "\"x\""}},
       2,
       [](auto& a, auto&) {
         // A quoted string for balance counts as 0, while the numeric rows reach the field their
         // path names.
         return a.hsl->aquas.saturation == 40 && a.color_grading->midtones.hue == 120 &&
                a.color_grading->balance == 0;
       }},
      {"levels: gamma clamped, black point scaled, a string changes nothing",
       {{"adjustment", "levels.rgb.inGamma", "40"},
        {"adjustment", "levels.rgb.inBlack", "510"},
        {"adjustment", "levels.rgb.inWhite", "\"a\""}},
       2,
       [](auto& a, auto&) {
         // Gamma 40 is held to 16 and a black point of 510 ends at 1. The string leaves the white
         // point at 1, and editing rgb enables that channel without enabling red.
         return a.levels && a.levels->rgb.in_gamma == 16 && a.levels->rgb.in_black == 1 &&
                a.levels->rgb.in_white == 1 && a.levels->rgb.enabled && !a.levels->red.enabled;
       }},
      {"colour calibration: one field set, null and quoted give 0",
       {{"adjustment", "colorCalibration.redHue", "12"},
        {"adjustment", "colorCalibration.greenHue", "\"12\""},
        {"adjustment", "colorCalibration.unknown", "5"}},
       2,
       [](auto& a, auto&) {
         // The whole group is compared, so the quoted greenHue must come out as 0 and the unknown
         // field must leave no trace.
         gpu::LegacyColorCalibration want;
         want.red_hue = 12;
         return a.color_calibration == want;
       }},
      {"masks that do not all read give an empty list",
       {{"adjustment", "masks", R"([{"kind":"brush"}])"},
        {"adjustment", "healing", R"([{"x":0.5,"y":0.5,"r":0.1,"sx":0.2,"sy":0.2}])"},
        {"adjustment", "masks", R"([{"kind":"Brush"}])"}},
       2,
       [](auto& a, auto&) { return a.masks.empty() && a.healing.size() == 1; }},
  };
  // In the last case, the second masks row leaves the list empty, while the healing row between
  // the two still gives its one spot.
  for (const auto& c : cases) {
    auto [a, t] = replay(c.edits, c.cursor);
    // The predicate yields only true or false, so the name is what tells which case failed.
    EXPECT_TRUE(c.check(a, t)) << c.name;
  }
}

}  // namespace
}  // namespace zv::export_queue::testing
