#pragma once

namespace tarvex {

// Session cryptography. Placeholder until the secure peer link is built: start-up creates it
// in its place so the order of services stays fixed.
class CryptoService
{
};

} // namespace tarvex
