#include "telegram/bot_api.h"
