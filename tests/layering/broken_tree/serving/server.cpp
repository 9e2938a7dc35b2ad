// The serving layer reaching into the library.
#include "steamvr/driver_api.h"
