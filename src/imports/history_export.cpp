#include "imports/history_export.h"

namespace tunelark::imports {

Status exportHistory(store::Database&, std::string_view,
                     const std::function<bool(std::string_view)>&) {
  return Error{"Exports are not built yet"};
}

}  // namespace tunelark::imports
