// A tool that includes another tool and a private header of the library.
#include "quillonctl/records.h"
#include "steamvr/driver_readers.h"
