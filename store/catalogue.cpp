#include "store/catalogue.h"
