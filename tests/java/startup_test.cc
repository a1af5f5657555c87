#include "tests/java/harness/jvm.h"
