#include "util/base64.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace tarvex;

TEST(Base64Test, EncodesAndDecodesRfc4648Vectors)
{
    struct Case {
        const char *bytes;
        const char *text;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64::encode(c.bytes), c.text);
        EXPECT_EQ(base64::decodeStrict(c.text), QByteArray(c.bytes));
    }
}

TEST(Base64Test, AgreesWithQtOnRandomDataOfEveryShortLength)
{
    QRandomGenerator random(4648);
    for (int length = 0; length <= 70; ++length) {
        SCOPED_TRACE(length);
        QByteArray bytes(length, Qt::Uninitialized);
        for (char &b : bytes)
            b = static_cast<char>(random.bounded(256));
        const QByteArray text = base64::encode(bytes);
        EXPECT_EQ(text, bytes.toBase64());
        EXPECT_EQ(base64::encodeUrlSafe(bytes), bytes.toBase64(QByteArray::Base64UrlEncoding));
        EXPECT_EQ(base64::decodeStrict(text), bytes);
        EXPECT_EQ(base64::decodeStrict(text),
                  QByteArray::fromBase64(text, QByteArray::AbortOnBase64DecodingErrors));
    }
}

TEST(Base64Test, UrlSafeSwapsOnlyTheTwoSymbols)
{
    const QByteArray bytes = QByteArray::fromHex("fbffbf00");
    EXPECT_EQ(base64::encode(bytes), "+/+/AA==");
    EXPECT_EQ(base64::encodeUrlSafe(bytes), "-_-_AA==");
}

TEST(Base64Test, RejectsAnythingButStrictText)
{
    const QByteArray cases[] = {
        "Zm9vYmF*", // outside the alphabet
        "Zm9vYm-y", // URL-safe alphabet
        "Zm9vYm_y",
        "Zm9v\xC3\xA9Ym", // non-ASCII
        QByteArray("Zm9v\0Ymy", 8),
        "Zm9v Yg=",     // whitespace inside
        "Zm9vYmFy    ", // trailing whitespace OpenSSL would trim
        "    Zm9vYmFy", // leading whitespace OpenSSL would skip
        "Zm9vYmFy\r\n\r\n",
        "Zm9vYg=", // length not a multiple of 4
        "Zm9vY",
        "Zm9vYg==Zg==", // padding in the middle
        "Zm=vYmFy",
        "Zm9vY=g=",
        "Zm9vY===", // too much padding
        "====",
    };
    for (const QByteArray &text : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_FALSE(base64::decodeStrict(text).has_value());
    }
}

TEST(Base64Test, AppendKeepsTheTextBeforeAndDecodeIntoReusesTheBuffer)
{
    QByteArray out("line:");
    base64::encodeAppend("foobar", out);
    EXPECT_EQ(out, "line:Zm9vYmFy");

    QByteArray buffer;
    buffer.reserve(64);
    const char *storage = buffer.constData();
    ASSERT_TRUE(base64::decodeStrictInto("Zm9vYmE=", buffer));
    EXPECT_EQ(buffer, "fooba");
    EXPECT_EQ(buffer.constData(), storage);
    EXPECT_FALSE(base64::decodeStrictInto("Zm9vYmE", buffer));
    EXPECT_TRUE(buffer.isEmpty());
}
