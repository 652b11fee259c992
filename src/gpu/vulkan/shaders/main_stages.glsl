// The stages a dispatch may skip. The host sets a bit off only when that stage leaves every
// pixel of the dispatch exactly as it is, and builds a pipeline with those stages compiled out:
// the software device evaluates both sides of a branch, so a stage is only free when absent.
// The default keeps every stage; the bits mirror MainStage in main_stages.h.
layout(constant_id = 0) const uint STAGES = 0xFFFFFFFFu;

const uint STAGE_CHROMATIC_ABERRATION = 1u << 0;
const uint STAGE_NOISE_REDUCTION = 1u << 1;
const uint STAGE_SHARPNESS = 1u << 2;
const uint STAGE_CLARITY = 1u << 3;
const uint STAGE_STRUCTURE = 1u << 4;
const uint STAGE_EXPOSURE = 1u << 5;
const uint STAGE_HAZE = 1u << 6;
const uint STAGE_WHITE_BALANCE = 1u << 7;
const uint STAGE_TONE = 1u << 8;
const uint STAGE_BRIGHTNESS = 1u << 9;
const uint STAGE_TONE_ZONES = 1u << 10;  // contrast, shadows, whites, blacks
const uint STAGE_HIGHLIGHTS = 1u << 11;
const uint STAGE_CALIBRATION = 1u << 12;
const uint STAGE_HSL_BANDS = 1u << 13;
const uint STAGE_COLOR_GRADING = 1u << 14;
const uint STAGE_SATURATION_VIBRANCE = 1u << 15;
const uint STAGE_MASKS = 1u << 16;
const uint STAGE_LEVELS = 1u << 17;
const uint STAGE_FIXED_CURVES = 1u << 18;
const uint STAGE_POINT_CURVES = 1u << 19;
const uint STAGE_GRAIN = 1u << 20;
const uint STAGE_VIGNETTE = 1u << 21;

bool stage_on(uint stage) { return (STAGES & stage) != 0u; }
