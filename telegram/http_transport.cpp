#include "telegram/http_transport.h"
