// The application's icon is compiled into App and drawn by Qt's SVG plug-in; the window and the
// screens take it by this path. Without the plug-in (libqt6svg6) the icon draws nothing.
#include <QColor>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// The share of the image's pixels drawn in (nearly) the seed blue #2563EB.
double seedBlueShare(const QImage &image)
{
    const QColor seed(0x25, 0x63, 0xEB);
    qsizetype matching = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            matching += pixel.alpha() > 200 && std::abs(pixel.red() - seed.red()) < 24
                        && std::abs(pixel.green() - seed.green()) < 24
                        && std::abs(pixel.blue() - seed.blue()) < 24;
        }
    return double(matching) / double(image.width() * image.height());
}

} // namespace

TEST(AppIconTest, DrawsFromAppsResourcesAtEverySize)
{
    Q_INIT_RESOURCE(tarvex_assets); // this test uses nothing else of App: load it all the same
    const QString path = QStringLiteral(":/tarvex/assets/tarvex.svg");
    ASSERT_TRUE(QFile::exists(path));
    const QIcon icon(path);
    for (const int size : {16, 48, 256}) {
        SCOPED_TRACE(size);
        const QImage image = icon.pixmap(QSize(size, size)).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_GT(seedBlueShare(image), 0.05); // a blank or failed drawing has none
    }
}
