#pragma once

// The word this build uses for its platform wherever the device introduces itself.
namespace tarvex::platform {

#if defined(Q_OS_MACOS) || defined(__APPLE__)
inline constexpr char kPlatformWord[] = "macos";
#elif defined(_WIN32)
inline constexpr char kPlatformWord[] = "windows";
#else
inline constexpr char kPlatformWord[] = "linux";
#endif

} // namespace tarvex::platform
