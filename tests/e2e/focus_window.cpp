// A plain window that takes the keyboard focus when the compositor maps it, so that an
// end-to-end test can show that other programs' copies are seen while Tarvex is not focused.
// Prints "shown" once the window is exposed, then "active" or "inactive" whenever the
// compositor gives or takes its activation, so that the test can check who held the focus.

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>

#include <cstdio>

namespace {

class FocusWindow : public QRasterWindow
{
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(QRect(QPoint(), size()), QColor(0x25, 0x63, 0xEB));
        if (!m_said) {
            m_said = true;
            std::puts("shown");
            std::fflush(stdout);
        }
    }

private:
    bool m_said = false;
};

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    FocusWindow window;
    window.setTitle(QStringLiteral("tarvex-focus-holder"));
    window.resize(320, 200);
    QObject::connect(&window, &QWindow::activeChanged, &window, [&window] {
        std::puts(window.isActive() ? "active" : "inactive");
        std::fflush(stdout);
    });
    window.show();
    return QGuiApplication::exec();
}
