#include "platform/modules/modhandlers/modhandlers.h"
