#include "zelvio/imaging/colour.h"

#include <lcms2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "decode_formats.h"
#include "decode_util.h"
#include "exif_tiff.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/machine.h"
#include "zelvio/core/text.h"
#include "zelvio/core/time.h"
#include "zelvio/imaging/heif.h"

namespace zv::imaging {

namespace {

constexpr const char* kLogTarget = "zelvio_lib::imaging::color_profile";
constexpr double kColorantTolerance = 0.0035;
constexpr double kCurveTolerance = 0.01;
constexpr std::size_t kChunkTarget = 1048576;

// A library context whose errors are kept as text, so that parse and transform failures can be
// told to the log. One per profile: nothing is shared between conversions.
struct LcmsContext {
  cmsContext ctx = nullptr;
  std::string last_error;

  LcmsContext() {
    ctx = cmsCreateContext(nullptr, this);
    if (ctx) cmsSetLogErrorHandlerTHR(ctx, &LcmsContext::on_error);
  }
  ~LcmsContext() {
    if (ctx) cmsDeleteContext(ctx);
  }
  LcmsContext(const LcmsContext&) = delete;
  LcmsContext& operator=(const LcmsContext&) = delete;

  std::string error_or(const char* fallback) const {
    return last_error.empty() ? std::string(fallback) : last_error;
  }

  static void on_error(cmsContext id, cmsUInt32Number, const char* text) {
    auto* self = static_cast<LcmsContext*>(cmsGetContextUserData(id));
    if (self && text) self->last_error = text;
  }
};

struct ProfileCloser {
  void operator()(void* p) const {
    if (p) cmsCloseProfile(p);
  }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;

cmsHPROFILE adobe_rgb_1998(cmsContext ctx) {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {
      {0.6400, 0.3300, 1.0}, {0.2100, 0.7100, 1.0}, {0.1500, 0.0600, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(ctx, 563.0 / 256.0);
  if (!gamma) return nullptr;
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE p = cmsCreateRGBProfileTHR(ctx, &white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  if (p) {
    cmsMLU* desc = cmsMLUalloc(ctx, 1);
    if (desc && cmsMLUsetASCII(desc, "en", "US", "Adobe RGB (1998)"))
      cmsWriteTag(p, cmsSigProfileDescriptionTag, desc);
    if (desc) cmsMLUfree(desc);
  }
  return p;
}

double srgb_decode(double x) {
  return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

bool curve_matches_srgb(const cmsToneCurve* curve) {
  if (!curve) return false;
  for (double x : {0.05, 0.2, 0.5, 0.8}) {
    const double v = cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(x));
    const double d = std::fabs(v - srgb_decode(x));
    if (!(d < kCurveTolerance)) return false;
  }
  return true;
}

bool equivalent_to_srgb(cmsHPROFILE p, cmsHPROFILE srgb) {
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                        cmsSigBlueColorantTag};
  for (auto sig : colorants) {
    const auto* a = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, sig));
    const auto* b = static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb, sig));
    if (!a || !b) return false;
    if (!(std::fabs(a->X - b->X) < kColorantTolerance) ||
        !(std::fabs(a->Y - b->Y) < kColorantTolerance) ||
        !(std::fabs(a->Z - b->Z) < kColorantTolerance))
      return false;
  }
  for (auto sig : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag})
    if (!curve_matches_srgb(static_cast<const cmsToneCurve*>(cmsReadTag(p, sig)))) return false;
  return true;
}

}  // namespace

class ColourProfile {
 public:
  std::unique_ptr<LcmsContext> lcms;
  ProfilePtr profile;
  SourceProfile::Kind kind = SourceProfile::Kind::Icc;
};

std::optional<SourceProfile> read_source_color_profile(const Source& source) {
  const std::filesystem::path& path = source.path();
  const auto ext = lower_extension(path.filename().string());
  if (ext && (*ext == "jpg" || *ext == "jpeg")) {
    detail::FilePtr f = detail::open_source(source);
    if (!f) return std::nullopt;
    auto meta = detail::scan_jpeg_metadata(f.get());
    if (meta.icc) return SourceProfile::Icc(std::move(*meta.icc));
    if (meta.exif && exif_declares_adobe_rgb(*meta.exif)) return SourceProfile::AdobeRgbExif();
    return std::nullopt;
  }
  if (ext && (*ext == "png" || *ext == "tif" || *ext == "tiff" || *ext == "webp")) {
    auto icc = detail::read_embedded_icc(source);
    if (icc && !icc->empty()) return SourceProfile::Icc(std::move(*icc));
    return std::nullopt;
  }
  if (is_heif_extension(path)) return read_heif_color_profile(source);
  return std::nullopt;
}

bool jpeg_has_icc_profile(const std::filesystem::path& path) {
  std::FILE* f = fopen_regular(path);
  if (!f) return false;
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  const auto meta = detail::scan_jpeg_metadata(f);
  std::fclose(f);
  return meta.icc.has_value();
}

std::shared_ptr<const ColourProfile> build_srgb_transform(
    const std::optional<SourceProfile>& source) {
  if (!source) return nullptr;
  auto out = std::make_shared<ColourProfile>();
  out->lcms = std::make_unique<LcmsContext>();
  out->kind = source->kind;
  cmsContext ctx = out->lcms->ctx;
  if (!ctx) return nullptr;
  if (source->kind == SourceProfile::Kind::AdobeRgbExif) {
    out->profile.reset(adobe_rgb_1998(ctx));
    return out->profile ? out : nullptr;
  }
  out->profile.reset(
      cmsOpenProfileFromMemTHR(ctx, source->icc.data(), cmsUInt32Number(source->icc.size())));
  if (!out->profile) {
    ZV_WARN(kLogTarget, "[Couleurs] profil ICC illisible, pixels gardés tels quels : {}",
            out->lcms->error_or("profil ICC invalide"));
    return nullptr;
  }
  if (cmsGetColorSpace(out->profile.get()) != cmsSigRgbData) return nullptr;
  ProfilePtr srgb(cmsCreate_sRGBProfileTHR(ctx));
  if (srgb && equivalent_to_srgb(out->profile.get(), srgb.get())) return nullptr;
  return out;
}

bool convert_to_srgb(std::span<std::uint8_t> pixels, unsigned channels,
                     const std::optional<SourceProfile>& source) {
  if (channels == 0) return false;
  const auto profile = build_srgb_transform(source);
  if (!profile) return false;
  cmsContext ctx = profile->lcms->ctx;
  ProfilePtr srgb(cmsCreate_sRGBProfileTHR(ctx));
  const cmsUInt32Number format = channels == 4 ? TYPE_RGBA_8 : TYPE_RGB_8;
  const std::size_t pixel_bytes = channels == 4 ? 4 : 3;
  // No one-pixel cache: the same transform runs on every worker at once.
  cmsHTRANSFORM transform =
      srgb ? cmsCreateTransformTHR(ctx, profile->profile.get(), format, srgb.get(), format,
                                   INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE)
           : nullptr;
  if (!transform) {
    ZV_WARN(kLogTarget, "[Couleurs] conversion vers sRGB impossible, pixels gardés tels quels : {}",
            profile->lcms->error_or("transformation non créée"));
    return false;
  }
  const auto start = std::chrono::steady_clock::now();

  const std::size_t chunk = channels * std::max<std::size_t>(1, kChunkTarget / channels);
  const std::size_t threads = processors_available();
  const std::size_t per_thread = (pixels.size() + threads - 1) / threads;
  const std::size_t slice =
      std::max<std::size_t>(channels, channels * ((per_thread + channels - 1) / channels));
  std::atomic<bool> interrupted{false};
  std::vector<std::thread> workers;
  for (std::size_t begin = 0; begin < pixels.size(); begin += slice) {
    const std::span<std::uint8_t> part =
        pixels.subspan(begin, std::min(slice, pixels.size() - begin));
    try {
      workers.emplace_back([part, chunk, pixel_bytes, transform] {
        std::vector<std::uint8_t> scratch(std::min(chunk, part.size()));
        for (std::size_t at = 0; at < part.size(); at += chunk) {
          const std::size_t n = std::min(chunk, part.size() - at);
          std::memcpy(scratch.data(), part.data() + at, n);
          cmsDoTransform(transform, scratch.data(), part.data() + at,
                         cmsUInt32Number(n / pixel_bytes));
        }
      });
    } catch (const std::exception&) {
      // A worker that cannot start leaves its slice as decoded: the conversion is incomplete.
      interrupted = true;
    }
  }
  for (auto& w : workers) w.join();
  cmsDeleteTransform(transform);

  if (interrupted) {
    ZV_WARN(kLogTarget, "[Couleurs] conversion vers sRGB interrompue");
    return false;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ZV_INFO(
      kLogTarget, "[Couleurs] {} → sRGB : {} Mpx en {}",
      profile->kind == SourceProfile::Kind::AdobeRgbExif ? "Adobe RGB (EXIF)" : "profil intégré",
      pixels.size() / channels / 1000000,
      format_duration_debug(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  return true;
}

std::span<const std::uint8_t> srgb_icc_profile_bytes() {
  static std::vector<std::uint8_t> bytes;
  static std::once_flag once;
  std::call_once(once, [] {
    LcmsContext lcms;
    if (!lcms.ctx) return;
    ProfilePtr srgb(cmsCreate_sRGBProfileTHR(lcms.ctx));
    cmsUInt32Number n = 0;
    if (!srgb || !cmsSaveProfileToMem(srgb.get(), nullptr, &n) || n == 0) return;
    std::vector<std::uint8_t> out(n);
    if (cmsSaveProfileToMem(srgb.get(), out.data(), &n)) {
      out.resize(n);
      bytes = std::move(out);
    }
  });
  return bytes;
}

bool has_embedded_icc_profile(const std::string& path) {
  std::FILE* f = fopen_regular(path);
  if (!f) return false;
  char buf[8192];
  std::setvbuf(f, buf, _IOFBF, sizeof buf);
  auto byte = [&]() -> int { return std::fgetc(f); };
  bool found = false;
  if (byte() == 0xFF && byte() == 0xD8) {
    constexpr long kMaxScan = 4l * 1024 * 1024;
    long scanned = 0;
    while (scanned < kMaxScan) {
      int c = byte();
      if (c != 0xFF) break;
      int marker = byte();
      while (marker == 0xFF) marker = byte();  // fill bytes
      if (marker < 0 || marker == 0xDA || marker == 0xD9) break;
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
      const int hi = byte(), lo = byte();
      if (hi < 0 || lo < 0) break;
      const long len = (long(hi) << 8) | lo;
      if (len < 2) break;
      long body = len - 2;
      scanned += len + 2;
      if (marker == 0xE2 && body >= 12) {
        char tag[12];
        if (std::fread(tag, 1, 12, f) != 12) break;
        if (std::memcmp(tag, "ICC_PROFILE\0", 12) == 0) {
          found = true;
          break;
        }
        body -= 12;
      }
      if (std::fseek(f, body, SEEK_CUR) != 0) break;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace zv::imaging
