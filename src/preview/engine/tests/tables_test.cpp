// The engine's pure rules: hashes, keys, number syntaxes, budget, sizing and eviction.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "engine_internal.h"
#include "siphash.h"
#include "zelvio/imaging/colour.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace zv::preview::engine {
namespace {

// Hashes a whole string in a single write, the reference that the byte-by-byte feed below is
// compared with.
std::uint64_t sip(std::string_view s) {
  SipHash13 h;
  h.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return h.finish();
}

// Golden values: Python 3.11 hashes bytes with SipHash-1-3, keyed with zeros under
// PYTHONHASHSEED=0 (hash(b"abc") & (2**64 - 1)).
TEST(SipHash13, MatchesPythonsBytesHash) {
  // The lengths matter: 1 and 3 bytes stay inside a partial block, 8 bytes fill one block exactly,
  // and 21 bytes make two full blocks with five bytes left over.
  EXPECT_EQ(sip("a"), 4644417185603328019ull);
  EXPECT_EQ(sip("abc"), 13851880170939887858ull);
  EXPECT_EQ(sip("abcdefgh"), 4574395652268504554ull);
  EXPECT_EQ(sip("hello world, fifteen+"), 14739768629872970061ull);
  // Fed in pieces, the same bytes give the same value.
  SipHash13 h;
  // Single-byte writes make the hasher carry a partial block from call to call, so its result must
  // depend on the bytes and not on how the writes were cut.
  for (char c : std::string_view("hello world, fifteen+")) h.write_u8(std::uint8_t(c));
  EXPECT_EQ(h.finish(), 14739768629872970061ull);
}

// Sets an environment variable for the length of a scope, or removes it when the value is null.
// The destructor unsets it in either case and does not bring back an earlier value. The name is
// kept as a bare pointer, so it has to outlive the object; the tests pass literals.
struct EnvVar {
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() { ::unsetenv(name_); }
  const char* name_;
};

TEST(PreviewBudget, ReadsMegabytesStrictlyAndClamps) {
  struct Case {
    const char* value;
    std::uint64_t mb;
  };
  // A well-formed number is clamped to 512..3072, so 100 gives 512 and 8000 gives 3072. Text that
  // does not parse falls back to 1024 instead: a minus sign, an exponent, a trailing space, a lone
  // plus. A number too large for 64 bits counts as unparsable too, hence 1024 and not the upper
  // limit.
  for (const Case& c :
       {Case{nullptr, 1024}, Case{"2048", 2048}, Case{"+600", 600}, Case{"100", 512},
        Case{"0", 512}, Case{"8000", 3072}, Case{"-5", 1024}, Case{"1e3", 1024},
        Case{"1024 ", 1024}, Case{"", 1024}, Case{"+", 1024}, Case{"99999999999999999999", 1024}}) {
    // Constructed anew for each case, so the variable is unset again before the next one starts.
    EnvVar v("ZELVIO_VRAM_BUDGET_MB", c.value);
    EXPECT_EQ(preview_vram_budget(), c.mb * 1048576) << (c.value ? c.value : "(unset)");
  }
}

TEST(QueryNumbers, StrictSyntaxes) {
  EXPECT_EQ(parse_unsigned("+640", UINT32_MAX), 640u);
  // The second argument is the largest value accepted, itself included: 4294967295 passes and
  // 4294967296 is refused, not wrapped to 0.
  EXPECT_EQ(parse_unsigned("4294967295", UINT32_MAX), 4294967295u);
  for (const char* bad : {"-640", "", "4294967296", "6.4e2", " 640", "640 ", "+"})
    EXPECT_FALSE(parse_unsigned(bad, UINT32_MAX)) << bad;
  EXPECT_EQ(parse_unsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_FALSE(parse_unsigned("18446744073709551616", UINT64_MAX));

  EXPECT_EQ(parse_decimal_float("-12.5"), -12.5);
  EXPECT_EQ(parse_decimal_float("1e3"), 1000.0);
  EXPECT_EQ(parse_decimal_float("+2.5E-1"), 0.25);
  EXPECT_EQ(parse_decimal_float("Infinity"), std::numeric_limits<double>::infinity());
  // NaN compares unequal even to itself, so an equality check like the ones above could not pass
  // here.
  EXPECT_TRUE(std::isnan(*parse_decimal_float("NaN")));
  // The whole text must be a number: digits are required on both an exponent and a lone point, and
  // spaces, hexadecimal and trailing letters are refused.
  for (const char* bad : {"", "1 ", " 1", "0x10", "1e", "e3", ".", "1.2.3", "infx", "abc"})
    EXPECT_FALSE(parse_decimal_float(bad)) << bad;
}

TEST(PreviewQuery, PiecesAreTakenLiterallyAndTheLastKeyWins) {
  // Pieces are cut at each ampersand and then at their first equals sign, so x keeps "1=2". A
  // piece without an equals sign becomes a key with an empty value, and the gap between the two
  // ampersands becomes an empty key. Neither %20 nor the plus is decoded.
  auto q = parse_preview_query("pane=a%20b&x=1=2&flag&&pane2=p1&pane2=p2&plus=a+b");
  EXPECT_EQ(q.at("pane"), "a%20b");
  EXPECT_EQ(q.at("x"), "1=2");
  EXPECT_EQ(q.at("flag"), "");
  EXPECT_EQ(q.at(""), "");
  EXPECT_EQ(q.at("pane2"), "p2");
  EXPECT_EQ(q.at("plus"), "a+b");
  // The value "1=2" is present but is not a number, and the reader gives nothing for it instead of
  // the leading 1.
  EXPECT_EQ(query_u32(q, "x"), std::nullopt);
  EXPECT_EQ(query_u32(parse_preview_query("ow=+640"), "ow"), 640u);
  // Even an empty query is one empty piece, so the map holds the empty key and is not itself
  // empty.
  EXPECT_EQ(parse_preview_query("").count(""), 1u);
}

TEST(PreviewHeaders, SourceRectFloatsAreShortestWithoutExponent) {
  struct Case {
    float v;
    const char* text;
  };
  // The float nearest 0.1 must print as 0.1 and not with the digits it gains as a double, and very
  // large or small values are written out in full.
  for (const Case& c :
       {Case{0, "0"}, Case{1500.5f, "1500.5"}, Case{1000, "1000"}, Case{0.1f, "0.1"},
        Case{-12.25f, "-12.25"}, Case{1e10f, "10000000000"}, Case{3e-5f, "0.00003"}})
    EXPECT_EQ(format_src_float(c.v), c.text);
}

TEST(SourceKeys, Templates) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zv-keys-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "a.jpg").string();
  std::ofstream(path) << "x";
  // 12 seconds and 345000 microseconds are 12345 milliseconds, the number expected at the end of
  // the key.
  struct timeval times[2] = {{12, 345000}, {12, 345000}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  EXPECT_EQ(proxy_source_key(path), "proxy:" + path + ":12345");
  // A file that cannot be read still gets a key, with 0 in place of its time.
  EXPECT_EQ(proxy_source_key((dir / "missing.jpg").string()),
            "proxy:" + (dir / "missing.jpg").string() + ":0");
  EXPECT_EQ(original_source_key("/o.nef", 6, false), "orig:/o.nef:6:brut");
  EXPECT_EQ(original_source_key("/o.nef", -1, true), "orig:/o.nef:-1:srgb");

  // Without spots the key comes back unchanged, so an unhealed photo keeps the key of its plain
  // source.
  EXPECT_EQ(healed_source_key("proxy:x:1", {}), "proxy:x:1");
  const std::string healed =
      healed_source_key("proxy:x:1", {HealSpot{0.1f, 0.2f, 0.05f, 0.3f, 0.4f}});
  // The suffix has a fixed width of 16 characters, which is a 64-bit hash at four bits a
  // character.
  ASSERT_EQ(healed.size(), std::string("proxy:x:1#heal:").size() + 16);
  EXPECT_EQ(healed.rfind("proxy:x:1#heal:", 0), 0u);
  // One coordinate moved from 0.4 to 0.41 is enough to give another key, so a source healed
  // differently is not mistaken for this one.
  EXPECT_NE(healed, healed_source_key("proxy:x:1", {HealSpot{0.1f, 0.2f, 0.05f, 0.3f, 0.41f}}));
  // The hash is over the five floats' little-endian bytes and nothing else.
  SipHash13 h;
  for (float v : {0.1f, 0.2f, 0.05f, 0.3f, 0.4f}) h.write_f32(v);
  EXPECT_EQ(heal_spots_hash({HealSpot{0.1f, 0.2f, 0.05f, 0.3f, 0.4f}}), h.finish());

  // ICC: our encoder writes the sRGB profile; a PNG or a missing file has none.
  auto jpeg = imaging::encode_jpeg(std::vector<std::uint8_t>(8 * 8 * 3, 128), 8, 8, 90);
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(imaging::write_file_bytes(dir / "icc.jpg", jpeg.value()));
  EXPECT_TRUE(imaging::has_embedded_icc_profile((dir / "icc.jpg").string()));
  // These eight bytes are the PNG signature with nothing after it: the file is recognisable but
  // holds no profile.
  std::ofstream(dir / "p.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";
  EXPECT_FALSE(imaging::has_embedded_icc_profile((dir / "p.png").string()));
  EXPECT_FALSE(imaging::has_embedded_icc_profile((dir / "missing.jpg").string()));
  std::filesystem::remove_all(dir);
}

TEST(MaskSignature, OnlyTheShapeCounts) {
  LocalMask m;
  m.strokes.push_back(BrushStroke{false, 0.1f, 0.5f, {0.2f, 0.3f}, 0});
  const std::uint64_t base = mask_shape_signature(m);
  // Name, opacity, visibility and adjustments can change without redrawing the mask's raster, so
  // none of them may alter the signature.
  LocalMask same = m;
  same.name = "x";
  same.opacity = 10;
  same.visible = false;
  same.adjustments.exposure = 2;
  EXPECT_EQ(mask_shape_signature(same), base);
  // Each change is applied to a fresh copy of the base mask, so every one of them must alter the
  // signature on its own. The lambdas capture nothing, which lets them convert to plain function
  // pointers.
  for (auto change : std::vector<void (*)(LocalMask&)>{
           [](LocalMask& x) { x.invert = true; }, [](LocalMask& x) { x.kind = MaskKind::color; },
           [](LocalMask& x) { x.strokes[0].pts[1] = 0.31f; },
           [](LocalMask& x) { x.strokes[0].erase = true; },
           [](LocalMask& x) { x.color = ColorPick{}; }}) {
    LocalMask c = m;
    change(c);
    EXPECT_NE(mask_shape_signature(c), base);
  }
}

TEST(OriginalSizing, CapBudgetAndTextureLimit) {
  const std::uint64_t budget = 1024ull * 1048576;
  struct Case {
    std::uint32_t w, h;
    std::optional<double> cap;
    std::uint32_t ew, eh;
  };
  // Each row meets a different limit. 8256x5504 is 45.4 million pixels, brought to the 24 million
  // of the cap. 12000x10000 stops near 100.7 million, which at source_bytes' rate of 16/3 bytes a
  // pixel is about half the budget. 6000x4000 fits as it is. 20000x5000 is held by the 16384 px
  // side, and its height follows.
  for (const Case& c : {Case{8256, 5504, 24.0, 6000, 4000}, Case{12000, 10000, {}, 10991, 9159},
                        Case{6000, 4000, {}, 6000, 4000}, Case{20000, 5000, {}, 16384, 4096}}) {
    const OriginalSizing s = original_preview_size(c.w, c.h, budget, c.cap);
    EXPECT_EQ(s.width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.eh) << c.w << "x" << c.h;
  }
  // 16384 / 20000 = 0.8192, the factor applied to both sides.
  EXPECT_NEAR(original_preview_size(20000, 5000, budget, {}).factor, 0.8192, 1e-9);

  EnvVar none("ZELVIO_GPU_MAX_HIRES_MP", nullptr);
  // The original has to be over 5% larger to be worth loading: 2048 x 1.05 = 2150.4, so 2150 is
  // refused and 2151 accepted.
  EXPECT_FALSE(original_useful(2150, 1433, 2048, 1365));
  EXPECT_TRUE(original_useful(2151, 1434, 2048, 1365));
  EXPECT_FALSE(original_useful(20000, 5000, 2048, 512));
  // The three EnvVar objects share one variable and one scope. Each constructor overrides the
  // value before it, and the variable ends up unset when they are destroyed.
  EnvVar cap("ZELVIO_GPU_MAX_HIRES_MP", "24");
  EXPECT_EQ(hires_cap_megapixels(), 24.0);
  EXPECT_TRUE(original_useful(20000, 5000, 2048, 512));  // the cap brings it to 9798 px
  // A number followed by a unit is not read as 24 but as no cap at all.
  EnvVar bad("ZELVIO_GPU_MAX_HIRES_MP", "24MP");
  EXPECT_EQ(hires_cap_megapixels(), std::nullopt);
}

TEST(MaskRasterSize, LongerSideAtMost2048) {
  // The factor is 2048 / 4000 = 0.512, and 3000 x 0.512 = 1536. Smaller sizes are not enlarged,
  // and a zero side becomes 1 so that a raster always has a pixel.
  EXPECT_EQ(mask_raster_size(4000, 3000), std::make_pair(2048u, 1536u));
  EXPECT_EQ(mask_raster_size(1000, 800), std::make_pair(1000u, 800u));
  EXPECT_EQ(mask_raster_size(0, 0), std::make_pair(1u, 1u));
}

// Sources without textures: the eviction only reads keys, bytes and times.
class Eviction : public ::testing::Test {
 protected:
  // Age is in seconds before a fixed instant, so a larger age means a less recent use. Taking all
  // times from one instant keeps the order exact however long the test runs.
  void add(const std::string& key, std::uint64_t bytes, int age) {
    EngineResidentSource src;
    src.bytes = bytes;
    src.last_use = t0_ - std::chrono::seconds(age);
    s_.sources[key] = src;
  }
  // A source counts as pinned while a pane names its key, so adding a pane is all it takes. The
  // source itself may be added before or after.
  void pin(const std::string& key) {
    Pane p;
    p.proxy_key = key;
    s_.panes["pane-" + key] = p;
  }
  EngineState s_;
  Clock::time_point t0_ = Clock::now();
};

TEST_F(Eviction, SoftCapKeepsFourRecentUnpinnedSources) {
  s_.budget_bytes = 1024ull << 20;
  // Ages run from 10 for k0 down to 6 for k4. The total of 60 million bytes is far below the
  // budget, so only the limit on the number of sources can act. The pinned one is the oldest of
  // all and yet stays outside the count: four unpinned and one pinned make five.
  for (int i = 0; i < 5; ++i) add("k" + std::to_string(i), 10000000, 10 - i);  // k0 oldest
  pin("pinned");
  add("pinned", 10000000, 100);
  evict_sources(s_);
  EXPECT_EQ(s_.sources.size(), 5u);
  EXPECT_FALSE(s_.sources.count("k0"));
  EXPECT_TRUE(s_.sources.count("pinned"));
}

TEST_F(Eviction, SoftCapBytesAndBudget) {
  s_.budget_bytes = 1024ull << 20;
  // 400 MiB is well under the 1 GiB budget, so the older source goes because of the soft limit on
  // bytes, which applies before the budget does.
  add("old", 200ull << 20, 5);
  add("new", 200ull << 20, 1);
  evict_sources(s_);
  EXPECT_FALSE(s_.sources.count("old"));
  EXPECT_TRUE(s_.sources.count("new"));

  // Over the budget: unpinned sources go, least recent first, pinned ones stay.
  s_.sources.clear();
  // 300 + 150 + 150 = 600 MiB against 512. Dropping b, the least recently used of the unpinned,
  // leaves 450, and eviction must stop there and keep c.
  s_.budget_bytes = 512ull << 20;
  pin("a");
  add("a", 300ull << 20, 1);
  add("b", 150ull << 20, 3);
  add("c", 150ull << 20, 2);
  evict_sources(s_);
  EXPECT_TRUE(s_.sources.count("a"));
  EXPECT_FALSE(s_.sources.count("b"));
  EXPECT_TRUE(s_.sources.count("c"));
}

TEST_F(Eviction, PinnedSourcesOverTheBudgetStay) {
  s_.budget_bytes = 512ull << 20;
  pin("a");
  pin("b");
  add("a", 300ull << 20, 1);
  add("b", 300ull << 20, 2);
  // 600 MiB is over the budget, but both sources are in use by a pane: the budget gives way, not
  // the panes.
  evict_sources(s_);
  EXPECT_EQ(s_.sources.size(), 2u);
  // 6000 x 4000 pixels at four bytes are 96,000,000, and a third more makes 128,000,000.
  EXPECT_EQ(source_bytes(6000, 4000), 128000000u);
}

}  // namespace
}  // namespace zv::preview::engine
