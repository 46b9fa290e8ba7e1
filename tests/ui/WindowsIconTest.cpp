// The Windows executables carry the window's icon as packaging/windows/kestrune.ico, a file the
// Windows build embeds as it is (there is no Qt there to draw it). This keeps that file the
// drawing of ui/AppIcon.cpp: an .ico of PNG images at the sizes Explorer asks for. After a
// change of the drawing, KES_WRITE_ICON=1 rewrites the file instead of comparing.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QtEndian>
#include <cstdlib>

#include "UiTestSupport.h"
#include "ui/AppIcon.h"

namespace kes::ui {
namespace {

constexpr int kSizes[] = {16, 24, 32, 48, 64, 256};

void Append16(QByteArray& out, uint16_t value) {
    const uint16_t le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&le), sizeof le);
}
void Append32(QByteArray& out, uint32_t value) {
    const uint32_t le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&le), sizeof le);
}

// ICONDIR, one ICONDIRENTRY per size, then each image as PNG (Windows Vista and later, and
// Wine, read PNG entries at every size).
QByteArray IcoOfAppIcon() {
    QList<QByteArray> images;
    for (int size : kSizes) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        AppIconPixmap(size).toImage().convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG");
        images.push_back(png);
    }
    QByteArray ico;
    Append16(ico, 0);  // reserved
    Append16(ico, 1);  // an icon
    Append16(ico, static_cast<uint16_t>(images.size()));
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
    for (qsizetype i = 0; i < images.size(); ++i) {
        const int size = kSizes[i];
        ico.append(static_cast<char>(size >= 256 ? 0 : size));  // 0 stands for 256
        ico.append(static_cast<char>(size >= 256 ? 0 : size));
        ico.append('\0');  // no palette
        ico.append('\0');  // reserved
        Append16(ico, 1);  // planes
        Append16(ico, 32);
        Append32(ico, static_cast<uint32_t>(images[i].size()));
        Append32(ico, offset);
        offset += static_cast<uint32_t>(images[i].size());
    }
    for (const QByteArray& image : images) ico.append(image);
    return ico;
}

TEST(WindowsIconTest, TheEmbeddedIconIsTheWindowsOwnDrawing) {
    test::TestApp();
    const QByteArray ico = IcoOfAppIcon();
    QFile file(QStringLiteral(KES_SOURCE_DIR "/packaging/windows/kestrune.ico"));
    if (std::getenv("KES_WRITE_ICON") != nullptr) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << file.errorString().toStdString();
        file.write(ico);
        return;
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly))
        << file.errorString().toStdString() << " (KES_WRITE_ICON=1 makes it)";
    EXPECT_TRUE(file.readAll() == ico)
        << "packaging/windows/kestrune.ico differs from ui/AppIcon.cpp's drawing: rerun this test "
           "with KES_WRITE_ICON=1 and commit the file";
}

}  // namespace
}  // namespace kes::ui
