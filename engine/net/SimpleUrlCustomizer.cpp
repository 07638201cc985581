/*
 * Returns URLs as they are and parses texts with platform::URL, ignoring the context.
 */
#include "net/SimpleUrlCustomizer.h"

namespace net {

platform::URL SimpleUrlCustomizer::customizeUrl(const platform::URL& url, Context*) { return url; }

platform::URL SimpleUrlCustomizer::createUrl(const std::string& text, Context*) { return platform::URL(text); }

}  // namespace net
