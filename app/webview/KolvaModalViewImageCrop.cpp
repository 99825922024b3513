// The image crop kind of the modal view: everything happens in the page; the native side
// opens it, serves the vault image it was opened with, and saves the page's download
// where the user chooses.
#include "webview/KolvaModalView.h"

#include "KolvaApp.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaGuidText.h"
#include "platform/KolvaDialogs.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineView>

#include <filesystem>
#include <stdexcept>

namespace {

// The picture types a page may be handed; anything else the vault holds is not served.
bool s_isRasterImageType(const std::string& mimeType)
{
    // Exact, case-sensitive match against a fixed list. "image/svg+xml" and "image/PNG" are both
    // refused.
    static constexpr const char* kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp"};
    for (const char* type : kTypes) {
        if (mimeType == type)
            return true;
    }
    return false;
}

// The URL embeds both the token and the media id, giving host + "/image-crop-source/" + token +
// "/" + id text. The server side rebuilds it from the pending state and answers only on an exact
// match.
std::string s_cropSourceUrl(const std::string& hostUrl, uint64_t token, const GUID& mediaId)
{
    return hostUrl + "/image-crop-source/" + std::to_string(token) + "/" + s_guidToString(mediaId);
}

} // namespace

// Opens without a source. The empty GUID in m_cropSource makes _serveImageCropSource refuse every
// request.
void KolvaModalView::openImageCrop(uint64_t token, KolvaWindowHandle notify)
{
    if (!webView())
        return;
    // The copy button writes the cut-out to the clipboard from the page.
    webView()->page()->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    m_tokens[static_cast<int>(KolvaModalKind::ImageCrop)] = token;
    m_cropSource = GUID{};
    m_notifyWindow = notify;
    _post(_openMessage(KolvaModalKind::ImageCrop, token));
}

// Like openImageCrop, but records the media id and hands the page the URL to fetch it from. The
// file name sent is fixed, whatever the media.
void KolvaModalView::openImageCropWithSource(uint64_t token, const GUID& mediaId, KolvaWindowHandle notify)
{
    if (!webView())
        return;
    webView()->page()->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    m_tokens[static_cast<int>(KolvaModalKind::ImageCrop)] = token;
    m_cropSource = mediaId;
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::ImageCrop, token);
    message["sourceImageUrl"] = s_cropSourceUrl(hostUrl(), token, mediaId);
    message["sourceImageName"] = "cropped-image";
    _post(message);
}

bool KolvaModalView::_serveImageCropSource(QWebEngineUrlRequestJob* job, const std::string& url)
{
    // Serves only while an image crop is pending with a source, and only for the exact URL built
    // for that token and id. Every other case returns false.
    const uint64_t token = pendingToken(KolvaModalKind::ImageCrop);
    if (token == 0 || m_cropSource == GUID{} || url != s_cropSourceUrl(hostUrl(), token, m_cropSource))
        return false;
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        return false;
    KolvaMedia media;
    try {
        // Tries fetchMedia first and falls back to loadMedia when it finds nothing. A
        // std::exception from either means no answer.
        media = session->fetchMedia(m_cropSource);
        if (!media.found)
            media = session->loadMedia(m_cropSource);
    } catch (const std::exception&) {
        return false;
    }
    if (!media.found || !s_isRasterImageType(media.mimeType))
        return false;
    // The QByteArray constructor copies the media bytes into the response buffer.
    const QByteArray bytes(reinterpret_cast<const char*>(media.bytes.data()), static_cast<qsizetype>(media.bytes.size()));
    return respondWithBytes(job, bytes, QByteArray::fromStdString(media.mimeType));
}

bool KolvaModalView::onDownloadRequested(QWebEngineDownloadRequest* download)
{
    // Downloads are taken only while an image crop is pending. Any other download is cancelled but
    // still reported as handled.
    if (pendingToken(KolvaModalKind::ImageCrop) == 0) {
        download->cancel();
        return true;
    }
    const std::string name = download->suggestedFileName().toStdString();
    std::optional<std::filesystem::path> target;
    try {
        // The save dialog starts from the page's suggested name. If the dialog itself fails, the
        // download is cancelled and an error box is shown.
        target = s_dialogs().pickSaveFile(parentWidget(), {}, "画像を保存", name);
    } catch (const std::exception& e) {
        download->cancel();
        s_dialogs().messageBox(parentWidget(), s_failureText("画像を保存できませんでした。", e), KolvaApp::appTitle(), KolvaMessageBoxStyle::Error);
        return true;
    }
    // A cancelled dialog, or a path with no file name, cancels the download.
    if (!target || target->filename().empty()) {
        download->cancel();
        return true;
    }
    // The chosen path is split into a directory and a file name before accepting.
    download->setDownloadDirectory(QString::fromStdString(target->parent_path().string()));
    download->setDownloadFileName(QString::fromStdString(target->filename().string()));
    download->accept();
    return true;
}

bool KolvaModalView::_handleImageCropMessage(const std::string& type, const nlohmann::json& message, uint64_t token)
{
    if (type == "modal:image-crop:cancel") {
        _guarded(KolvaModalKind::ImageCrop, token, [&] { close(); });
        return true;
    }
    if (type == "modal:image-crop:submit") {
        // The cut-out never goes back into the program; a page that sends one all the same
        // gets the reason in its error line.
        _guarded(KolvaModalKind::ImageCrop, token, [&] {
            auto payload = message.find("payload");
            if (payload == message.end() || !payload->is_object())
                throw std::runtime_error("切り抜き結果の形式が不正です。");
            // These helpers check presence and JSON type only. An integer width passes whatever
            // its sign or size.
            auto isString = [&](const char* key) {
                auto it = payload->find(key);
                return it != payload->end() && it->is_string();
            };
            auto isInteger = [&](const char* key) {
                auto it = payload->find(key);
                return it != payload->end() && (it->is_number_integer() || it->is_number_unsigned());
            };
            // The shape is checked first, so a malformed payload gets a different message than a
            // well-formed one.
            if (!isString("mimeType") || !isString("fileName") || !isInteger("width") || !isInteger("height") ||
                !isString("dataUrl"))
                throw std::runtime_error("切り抜き結果の画像データが不正です。");
            throw std::runtime_error("切り抜き結果の本文エディターへの反映はまだ接続されていません。"
                                     "必要なら「画像を保存」から外部保存してください。");
        });
        return true;
    }
    return false;
}
