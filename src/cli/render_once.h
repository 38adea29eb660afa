// One raycast image of the published volume, rendered by the render job
// exactly as the raycaster window has it rendered, seen as a setup's
// RAYCASTER section describes the view.
#pragma once

#include <memory>
#include <string>

#include "platform/image.h"
#include "raycaster/render_job.h"

namespace varnock {

struct RenderView {
  std::string setup_path;  // whose RAYCASTER keys give the view; "" for their defaults
  int width = 0;
  int height = 0;
  int threads = 1;  // render workers
};

class DoneWaiter;

// Runs the render job for one image; the job is stopped when the object goes.
class OneRender {
 public:
  OneRender();
  ~OneRender();
  OneRender(const OneRender&) = delete;
  OneRender& operator=(const OneRender&) = delete;

  // Renders the view of the published volume (edge n). 0, or 1 with a
  // message in *error.
  [[nodiscard]] int Render(const RenderView& view, int n, std::string* error);
  // The image as the raycaster window shows it (post-filter, gamma table,
  // the overlays asked for). 0, or 1 when there is nothing to show.
  [[nodiscard]] int Picture(bool bounds, bool axes, Rgb24Image* image);
  // Writes the normalised image as int32 values, before the gamma table:
  // 0, or 1 when it cannot be written.
  [[nodiscard]] int WriteRaw(const std::string& path, std::string* error);
  // Renders frames more images of the rendered view's volume, first each
  // with its pre-filter pass (as after a change of the volume), then each
  // with the camera turned one degree further about z, so that only the
  // view changes: the median wall times in *full_ms and *view_ms. The front
  // image then shows the last turned view. 0, or 1 with a message in *error.
  [[nodiscard]] int Repeat(int frames, double* full_ms, double* view_ms, std::string* error);
  // "97 x 71 image of a 64^3 volume, mode 1, 2 worker(s): pre-filter ... ms, ..."
  std::string Summary() const;

 private:
  std::unique_ptr<DoneWaiter> waiter_;  // the render job's done target while it runs
  bool started_ = false;
  RenderView view_;
  int n_ = 0;
  int mode_ = 0;
  int elapsed_ms_ = 0;
  double wall_ms_ = 0.0;
  RenderTimings timings_;
  RaycastRequest request_;
};

}  // namespace varnock
