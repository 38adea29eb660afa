/*
 * Empties and hands out the one shared record.
 */
#include "setup/engine_data.h"

namespace varnock {

// Image pointers taken earlier dangle after this.
void EngineData::Reset() {
  projections = ProjectionSet();
  setup = BackprojectionSetup();
}

EngineData& GetEngineData() {
  static EngineData& data = EngineRecord<EngineData>();
  return data;
}

}  // namespace varnock
