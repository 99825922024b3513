// The image crop tool on the real page: a vault image served by its token only while the
// token is pending, the starting frame and the edge grip's geometry, and "画像を保存" as a
// download saved where the picker says.
#include "KolvaModalKindTestSupport.h"

#include "core/KolvaGuidText.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <fstream>

namespace {

class KolvaModalViewImageCropTest : public KolvaModalKindTest {
protected:
    GUID storeImage(int width, int height, const char* format = "PNG", const std::string& mime = "image/png")
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor(200, 120, 40));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, format);
        const GUID id = s_newGuid();
        session().commitTempImage(id, mime, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        return id;
    }
    QString selection()
    {
        return text("JSON.stringify(window.kolvaImageCropSelection())");
    }
    // Whether the page can load the address as a picture.
    bool pageCanFetch(const QString& url)
    {
        js(QStringLiteral("window.__fetched = 'pending'; { const i = new Image();"
                          "i.onload = () => { window.__fetched = 'ok'; }; i.onerror = () => { window.__fetched = 'failed'; };"
                          "i.src = '%1'; }")
               .arg(url));
        EXPECT_TRUE(s_waitFor([&] { return text("window.__fetched") != "pending"; })) << url.toStdString() << " neither loaded nor failed";
        return text("window.__fetched") == "ok";
    }
};

TEST_F(KolvaModalViewImageCropTest, AVaultImageLoadsByItsTokenAndFramesItsCentre)
{
    const GUID id = storeImage(1000, 3000);
    app->showImageCropModalForSource(id, notify->handle());
    ASSERT_TRUE(waitShown());
    ASSERT_TRUE(s_waitFor([&] { return selection() != "null"; })) << errorLine("image-crop").toStdString();
    EXPECT_EQ(selection(), R"({"x":150,"y":1150,"width":700,"height":700})");
    EXPECT_EQ(text("document.getElementById('image-crop-output-size').textContent"), "700 x 700");
    const uint64_t token = frame->currentModalToken();
    const QString url = QString::fromStdString(modal->hostUrl() + "/image-crop-source/" + std::to_string(token) + "/" +
                                               s_guidToString(id));
    EXPECT_TRUE(pageCanFetch(url));
    EXPECT_FALSE(pageCanFetch(url + "x")) << "the exact address only";

    // The e grip at 1:1 grows both sides about the centre and stops at the nearer edge.
    js("{ const g = document.querySelector('.crop-grip-e'); const r = document.getElementById('image-crop-frame')"
       ".getBoundingClientRect(); const y = r.top + r.height / 2;"
       "g.dispatchEvent(new PointerEvent('pointerdown', {button: 0, clientX: r.right, clientY: y, bubbles: true}));"
       "window.dispatchEvent(new PointerEvent('pointermove', {clientX: r.right + 20, clientY: y})); }");
    const auto moved = nlohmann::json::parse(selection().toStdString());
    EXPECT_GT(moved["width"].get<double>(), 700);
    EXPECT_DOUBLE_EQ(moved["width"].get<double>(), moved["height"].get<double>());
    EXPECT_NEAR(moved["x"].get<double>() + moved["width"].get<double>() / 2, 500, 0.5);
    EXPECT_NEAR(moved["y"].get<double>() + moved["height"].get<double>() / 2, 1500, 0.5);
    js("{ const r = document.getElementById('image-crop-frame').getBoundingClientRect();"
       "window.dispatchEvent(new PointerEvent('pointermove', {clientX: r.right + 5000, clientY: r.top}));"
       "window.dispatchEvent(new PointerEvent('pointerup', {})); }");
    EXPECT_EQ(selection(), R"({"x":0,"y":1000,"width":1000,"height":1000})");

    sendFromPage({{"type", "modal:image-crop:cancel"}});
    ASSERT_TRUE(s_waitFor([&] { return frame->currentModalToken() == 0; }));
}

// The shared dialog page may write the clipboard only while the crop dialog is up: after
// the crop closes, the next dialog (an about box) has no clipboard access.
TEST_F(KolvaModalViewImageCropTest, ClipboardAccessLastsOnlyWhileTheCropDialogIsUp)
{
    const auto canWriteClipboard = [&] {
        return modal->webView()->page()->settings()->testAttribute(QWebEngineSettings::JavascriptCanAccessClipboard);
    };
    EXPECT_FALSE(canWriteClipboard());
    app->showImageCropModal(notify->handle());
    ASSERT_TRUE(waitShown());
    EXPECT_TRUE(canWriteClipboard());
    sendFromPage({{"type", "modal:image-crop:cancel"}});
    ASSERT_TRUE(s_waitFor([&] { return frame->currentModalToken() == 0; }));
    EXPECT_FALSE(canWriteClipboard());

    app->showImageCropModal(notify->handle());
    ASSERT_TRUE(waitShown());
    modal->close();
    frame->openMarkdownImportOptionsModal(notify->handle());
    ASSERT_TRUE(waitShown());
    EXPECT_FALSE(canWriteClipboard());
    modal->close();
}

TEST_F(KolvaModalViewImageCropTest, OnlyThePendingTokensOwnImageIsServed)
{
    // (Addresses the page has not loaded before, so no copy of the page's own answers.)
    const GUID first = storeImage(40, 40);
    const GUID second = storeImage(50, 50);
    const std::string base = modal->hostUrl() + "/image-crop-source/";
    auto address = [&](uint64_t token, const GUID& id) {
        return QString::fromStdString(base + std::to_string(token) + "/" + s_guidToString(id));
    };
    app->showImageCropModalForSource(first, notify->handle());
    ASSERT_TRUE(waitShown());
    const uint64_t stale = frame->currentModalToken();
    modal->close();
    app->showImageCropModalForSource(second, notify->handle());
    ASSERT_TRUE(waitShown());
    const uint64_t current = frame->currentModalToken();
    EXPECT_FALSE(pageCanFetch(address(stale, second))) << "a stale token";
    EXPECT_FALSE(pageCanFetch(address(current, first))) << "media the dialog was not opened with";
    modal->close();
    // An image crop without a source serves nothing.
    app->showImageCropModal(notify->handle());
    ASSERT_TRUE(waitShown());
    EXPECT_FALSE(pageCanFetch(address(frame->currentModalToken(), second)));
    modal->close();

    // Not a raster picture: no answer, so the page shows the load failure and stays empty.
    const GUID markup = s_newGuid();
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
    session().commitTempImage(markup, "image/svg+xml", std::vector<uint8_t>(svg.begin(), svg.end()));
    app->showImageCropModalForSource(markup, notify->handle());
    ASSERT_TRUE(waitShown());
    EXPECT_TRUE(waitError("image-crop", "画像を読み込めませんでした。"));
    EXPECT_EQ(text("String(document.getElementById('image-crop-empty').hidden)"), "false");
    modal->close();
}

TEST_F(KolvaModalViewImageCropTest, SaveWritesTheCutOutUnderItsSizedName)
{
    const std::filesystem::path target = root() / "saved" / "cover_300x420.png";
    std::filesystem::create_directories(target.parent_path());
    dialogs.saveFileToPick = target;
    app->showImageCropModal(notify->handle());
    ASSERT_TRUE(waitShown());
    // A file named cover.png dropped on the work area, then the エブリスタ frame drawn over
    // the whole picture.
    js("{ const c = document.createElement('canvas'); c.width = 300; c.height = 420;"
       "const x = c.getContext('2d'); x.fillStyle = '#3080c0'; x.fillRect(0, 0, 300, 420);"
       "c.toBlob(b => { const t = new DataTransfer(); t.items.add(new File([b], 'cover.png', {type: 'image/png'}));"
       "document.getElementById('image-crop-work').dispatchEvent(new DragEvent('drop', {dataTransfer: t, bubbles: true, cancelable: true})); }); }");
    ASSERT_TRUE(s_waitFor([&] { return selection() != "null"; }));
    js("{ document.querySelector('#image-crop-presets button[data-preset=\"every\"]').click();"
       "const r = document.getElementById('image-crop-canvas').getBoundingClientRect();"
       "document.getElementById('image-crop-canvas').dispatchEvent(new PointerEvent('pointerdown', {button: 0, clientX: r.left - 50, clientY: r.top - 50, bubbles: true}));"
       "window.dispatchEvent(new PointerEvent('pointermove', {clientX: r.right + 400, clientY: r.bottom + 400}));"
       "window.dispatchEvent(new PointerEvent('pointerup', {})); }");
    EXPECT_EQ(text("document.getElementById('image-crop-output-size').textContent"), "300 x 420");
    js("document.getElementById('image-crop-save').click()");
    ASSERT_TRUE(s_waitFor([&] { return !dialogs.offeredSaveNames.empty(); }));
    EXPECT_EQ(dialogs.offeredSaveNames.back(), "cover_300x420.png");
    // The program's own image reader is the oracle: it reads the stored bytes, not the name.
    // The browser engine writes the download in pieces: it is looked at once whole.
    ASSERT_TRUE(s_waitFor([&] {
        QImageReader whole(QString::fromStdString(target.string()));
        whole.setDecideFormatFromContent(true);
        return !whole.read().isNull();
    })) << "the picture was never stored whole";
    QImageReader reader(QString::fromStdString(target.string()));
    reader.setDecideFormatFromContent(true);
    EXPECT_EQ(reader.format().toStdString(), "png");
    EXPECT_EQ(reader.size(), QSize(300, 420));
    EXPECT_FALSE(reader.read().isNull()) << reader.errorString().toStdString();
    modal->close();
}

} // namespace
