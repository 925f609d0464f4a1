#include "store/catalogue.h"
#include <gtest/gtest.h>
