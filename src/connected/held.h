// The one Immich connection the program holds after a successful test: the address and the
// API key, in memory only. Whoever takes a copy wipes its key when done (SecretText does).
#pragma once

#include <optional>

#include "connected/connected.h"
#include "connected/immich.h"

namespace connected {

struct HeldConnection {
    ServerAddress server;
    immich::SecretText key;
};

// A copy taken under the slot's lock, or none.
std::optional<HeldConnection> current_connection();
// Replaces what the slot holds; the old key is wiped.
void hold_connection(HeldConnection connection);
// Empties the slot, wiping the key.
void forget_connection();

}  // namespace connected
