#include "telegram/encoding.h"
