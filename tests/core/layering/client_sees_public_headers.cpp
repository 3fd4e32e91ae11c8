// What the layering checks refuse elsewhere is reachable here by the public
// way: ClientSession, the QUIC surface, the certificate helpers, support.
#include "core/client/client_session.h"
#include "core/client/pairing.h"
#include "core/quic/certificate.h"
#include "core/quic/quic.h"
#include "core/session/data_session.h"
#include "core/support/sha256.h"
