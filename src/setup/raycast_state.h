// The raycaster's persistent view state: the last rendered request and the
// post-filter settings, guarded by the raycaster display token
// (core/display_token.h). The render job writes the request it rendered; the
// setup file's RAYCASTER section is read into and written from this state.
#pragma once

#include <cstdint>

namespace varnock {

struct RaycastRequest {
  int32_t pending = 0;
  int32_t mode = 0;
  int32_t mode_value = 0;
  int32_t mode_depth = 0;
  int32_t thread_count = 0;
  int32_t image_width = 0;
  int32_t image_height = 0;
  int32_t prefilt_treshold = 0;
  int32_t prefilt_cutoff = 0;
  float camera_z_ang = 0.0f;
  float camera_y_ang = 0.0f;
  float camera_x_ang = 0.0f;
  float camera_x_pos = 0.0f;
  float camera_z_pos = 0.0f;
  float camera_scale = 0.0f;
  float clipper_x_min = 0.0f;
  float clipper_x_max = 0.0f;
  float clipper_y_min = 0.0f;
  float clipper_y_max = 0.0f;
  float clipper_z_min = 0.0f;
  float clipper_z_max = 0.0f;
};

// Swaps the limits of each clipped axis into min <= max, so the bars may cross.
void OrderClipperLimits(RaycastRequest* request);

struct PostFilterSettings {
  float postfilt_gamma = 0.0f;
  int32_t postfilt_saturation = 0;
  int32_t postfilt_saturation_fixed = 0;
  int32_t postfilt_mode = 0;  // 0 positive, 1 negative
  uint8_t gamma_table[256] = {};
};

// Hold the display token while touching these.
RaycastRequest& LastRenderedRequest();
PostFilterSettings& PostFilter();

}  // namespace varnock
