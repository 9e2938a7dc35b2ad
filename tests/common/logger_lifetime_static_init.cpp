// A translation unit whose static initialiser logs, before main and in no particular order
// with the logger's own initialisation.
#include "common/logger.h"

namespace {

const bool loggedDuringStaticInitialisation = [] {
    quillon::common::logInfo("static initialiser in another translation unit logs ", 1);
    return true;
}();

}  // namespace
