#pragma once

#include <QStringView>

#include <optional>

namespace tarvex {

// How an offered transfer is answered: the user is asked, or it is accepted or refused at once.
enum class ReceiveMode { ask, accept, reject };

// The answer an offer from one device gets. The mode for all devices comes first: "reject"
// refuses everything and "accept" takes everything; while it asks, a device the user chose to
// receive from automatically is accepted without a question.
constexpr ReceiveMode offerAnswer(ReceiveMode forAll, bool deviceAutoReceive)
{
    if (forAll != ReceiveMode::ask)
        return forAll;
    return deviceAutoReceive ? ReceiveMode::accept : ReceiveMode::ask;
}

// "ask", "accept" or "reject"; nothing for any other text.
inline std::optional<ReceiveMode> receiveModeFrom(QStringView text)
{
    if (text == u"ask")
        return ReceiveMode::ask;
    if (text == u"accept")
        return ReceiveMode::accept;
    if (text == u"reject")
        return ReceiveMode::reject;
    return std::nullopt;
}

} // namespace tarvex
