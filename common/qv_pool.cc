// Placeholder until the pool lands.
#include "qv_pool.h"
