#include "merge/desktop.h"
