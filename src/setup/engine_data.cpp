#include "setup/engine_data.h"

namespace varnock {

EngineData& GetEngineData() {
  static EngineData data;
  return data;
}

}  // namespace varnock
