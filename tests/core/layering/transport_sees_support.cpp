// The transport layer sees its own headers and those of support.
#include "core/support/core_error.h"
#include "core/support/log.h"
#include "core/transport/udp_transport.h"
