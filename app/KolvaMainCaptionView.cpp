// Caption bar: layout, paint, buttons, frame moving and the system menu.
#include "KolvaMainCaptionView.h"

#include "KolvaApp.h"
#include "KolvaAppImage.h"
#include "KolvaMainFrame.h"
#include "KolvaWindowMessages.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

namespace {

// Close-button hover colours are fixed rather than taken from the theme palette, so the close
// button turns red with a white glyph under every theme.
const QColor kCloseHoverColor(0xD9, 0x4A, 0x4A);
const QColor kCloseGlyphColor(0xFF, 0xFF, 0xFF);

// Keeps only the low 24 bits of a palette value as RGB, so whatever sits in the top byte is
// dropped and the colour is always opaque.
QColor s_color(uint32_t rgb)
{
    return QColor::fromRgb(rgb & 0xFFFFFFu);
}

} // namespace

KolvaMainCaptionView::KolvaMainCaptionView(KolvaApp* app, KolvaMainFrame* frame)
    : KolvaWindowBase(app, frame)
    , m_frame(frame)
{
    // Tracking delivers mouse moves with no button held, which the hover highlight needs; the
    // opaque attribute holds because paintEvent fills the whole rectangle.
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

KolvaMainCaptionView::~KolvaMainCaptionView() = default;

std::unique_ptr<KolvaMainCaptionView> KolvaMainCaptionView::createInstance(KolvaApp* app, KolvaMainFrame* frame)
{
    // Font and theme are applied before show, so the first paint already uses them; the caller
    // owns the returned view.
    std::unique_ptr<KolvaMainCaptionView> caption(new KolvaMainCaptionView(app, frame));
    caption->applyFont(app->resolveFontFamily("default"));
    caption->applyTheme();
    caption->show();
    return caption;
}

intptr_t KolvaMainCaptionView::handleMessage(uint32_t, uintptr_t, KolvaMessageParam&)
{
    // The caption handles no window messages of its own and answers 0 to every one.
    return 0;
}

void KolvaMainCaptionView::applyFont(const std::string& family)
{
    // An empty family falls back to the application's default; the second family is a fallback for
    // characters the first lacks.
    m_fontFamily = family.empty() ? m_app->resolveFontFamily("default") : family;
    QFont font;
    font.setFamilies({QString::fromStdString(m_fontFamily), QStringLiteral("Noto Sans CJK JP")});
    font.setPixelSize(13);
    font.setWeight(QFont::DemiBold);
    m_titleFont = font;
    update();
}

void KolvaMainCaptionView::applyTheme()
{
    setBackgroundColor(m_app->currentThemePalette()->color(25));
    update();
}

std::string KolvaMainCaptionView::s_captionText(const std::string& vaultFolder)
{
    // Appends the last path component, split on either slash kind; an empty path or one ending in
    // a separator leaves the bare title.
    std::string text = KolvaApp::appTitle();
    const size_t separator = vaultFolder.find_last_of("\\/");
    const std::string name = separator == std::string::npos ? vaultFolder : vaultFolder.substr(separator + 1);
    if (!name.empty())
        text += " - " + name;
    return text;
}

QRect KolvaMainCaptionView::iconRect() const
{
    // Vertically centred; when the caption is shorter than the icon, the top is clamped to zero
    // instead of going negative.
    return QRect(kLeftMargin, std::max((height() - kIconSize) / 2, 0), kIconSize, kIconSize);
}

QRect KolvaMainCaptionView::buttonRect(uint32_t button) const
{
    // The three buttons are packed against the right edge, close outermost, each full height; any
    // other value yields an empty rectangle, which contains no point.
    const int right = width();
    switch (button) {
    case CloseButton:
        return QRect(right - kButtonWidth, 0, kButtonWidth, height());
    case MaximizeButton:
        return QRect(right - 2 * kButtonWidth, 0, kButtonWidth, height());
    case MinimizeButton:
        return QRect(right - 3 * kButtonWidth, 0, kButtonWidth, height());
    default:
        return {};
    }
}

uint32_t KolvaMainCaptionView::hitTest(const QPoint& pos) const
{
    for (uint32_t button : {CloseButton, MaximizeButton, MinimizeButton}) {
        if (buttonRect(button).contains(pos))
            return button;
    }
    return NoButton;
}

void KolvaMainCaptionView::paintEvent(QPaintEvent*)
{
    const KolvaThemePalette* palette = m_app->currentThemePalette();
    const QColor textColor = s_color(palette->color(23));
    QPainter painter(this);
    painter.fillRect(rect(), s_color(palette->color(25)));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    const QImage& image = s_applicationImage();
    if (!image.isNull())
        painter.drawImage(iconRect(), image);

    // The title between the image and the buttons; nothing when that span is empty.
    const int textLeft = iconRect().right() + 1 + 10;
    // Gaps of 10 pixels after the icon and 8 before the minimize button bound the title; clipping
    // cuts off text longer than that span.
    const int textRight = buttonRect(MinimizeButton).left() - 8;
    if (textRight > textLeft) {
        const QRect textRect(textLeft, 0, textRight - textLeft, height());
        painter.save();
        painter.setClipRect(textRect);
        painter.setFont(m_titleFont);
        painter.setPen(textColor);
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QString::fromStdString(m_frame->captionText()));
        painter.restore();
    }

    for (uint32_t button : {MinimizeButton, MaximizeButton, CloseButton}) {
        const QRectF r = buttonRect(button);
        QColor glyph = textColor;
        // A pressed button wins over hover and gets a 55 percent tint of palette colour 27; hover
        // uses colour 26, except for the red close button.
        if (m_pressedButton == button) {
            QColor pressed = s_color(palette->color(27));
            pressed.setAlphaF(0.55f);
            painter.fillRect(r, pressed);
        } else if (m_hoverButton == button) {
            if (button == CloseButton) {
                painter.fillRect(r, kCloseHoverColor);
                glyph = kCloseGlyphColor;
            } else {
                painter.fillRect(r, s_color(palette->color(26)));
            }
        }
        // Glyphs are drawn about the button centre within roughly 11 pixels; when maximized the
        // square becomes two overlapping offset squares, the restore glyph.
        const double cx = r.center().x();
        const double cy = r.center().y();
        painter.setBrush(Qt::NoBrush);
        switch (button) {
        case MinimizeButton:
            painter.setPen(QPen(glyph, 1.4));
            painter.drawLine(QPointF(cx - 5.5, cy + 4), QPointF(cx + 5.5, cy + 4));
            break;
        case MaximizeButton:
            if (m_frame->isMaximized()) {
                painter.setPen(QPen(glyph, 1.2));
                painter.drawRect(QRectF(QPointF(cx - 3.5, cy - 6.5), QPointF(cx + 6.5, cy + 3.5)));
                painter.drawRect(QRectF(QPointF(cx - 6.5, cy - 3.5), QPointF(cx + 3.5, cy + 6.5)));
            } else {
                painter.setPen(QPen(glyph, 1.4));
                painter.drawRect(QRectF(QPointF(cx - 5.5, cy - 5.5), QPointF(cx + 5.5, cy + 5.5)));
            }
            break;
        case CloseButton:
            painter.setPen(QPen(glyph, 1.4));
            painter.drawLine(QPointF(cx - 5.5, cy - 5.5), QPointF(cx + 5.5, cy + 5.5));
            painter.drawLine(QPointF(cx - 5.5, cy + 5.5), QPointF(cx + 5.5, cy - 5.5));
            break;
        default:
            break;
        }
    }
}

void KolvaMainCaptionView::_press(uint32_t button)
{
    m_pressedButton = button;
    m_hoverButton = button;
    update();
}

void KolvaMainCaptionView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        KolvaWindowBase::mousePressEvent(event);
        return;
    }
    // A press on a button only marks it, and the command waits for release; elsewhere it arms a
    // move, remembering the cursor and frame positions for mouseMoveEvent.
    const uint32_t hit = hitTest(event->position().toPoint());
    if (hit != NoButton) {
        _press(hit);
        return;
    }
    m_movePending = true;
    m_moveStartCursor = event->globalPosition().toPoint();
    m_moveStartFramePos = m_frame->pos();
}

void KolvaMainCaptionView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        KolvaWindowBase::mouseDoubleClickEvent(event);
        return;
    }
    const uint32_t hit = hitTest(event->position().toPoint());
    if (hit != NoButton) {
        _press(hit);
        return;
    }
    // A double click on the empty caption toggles maximize and disarms the move the first press
    // armed.
    m_movePending = false;
    m_frame->postMessage(WM_SYSCOMMAND, m_frame->isMaximized() ? SC_RESTORE : SC_MAXIMIZE);
}

void KolvaMainCaptionView::mouseMoveEvent(QMouseEvent* event)
{
    if (m_movePending && (event->buttons() & Qt::LeftButton)) {
        const QPoint global = event->globalPosition().toPoint();
        // The move waits until the cursor travels the platform drag distance, so clicks and double
        // clicks never shift the frame.
        if ((global - m_moveStartCursor).manhattanLength() >= QApplication::startDragDistance()) {
            m_movePending = false;
            // The window manager moves the frame when it can; otherwise it follows the mouse.
            QWindow* window = m_frame->windowHandle();
            m_moving = !(window && window->startSystemMove());
        }
    }
    if (m_moving) {
        // The frame keeps its offset from the cursor: starting at (100, 50) with the cursor moved
        // by (30, -10) puts it at (130, 40).
        m_frame->move(m_moveStartFramePos + event->globalPosition().toPoint() - m_moveStartCursor);
        return;
    }
    const uint32_t hit = hitTest(event->position().toPoint());
    if (hit != m_hoverButton) {
        m_hoverButton = hit;
        update();
    }
}

void KolvaMainCaptionView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        // A right click on empty caption opens the system menu at the cursor; on a button it does
        // nothing.
        if (hitTest(event->position().toPoint()) == NoButton)
            _showSystemMenu(event->globalPosition().toPoint());
        return;
    }
    if (event->button() != Qt::LeftButton) {
        KolvaWindowBase::mouseReleaseEvent(event);
        return;
    }
    m_movePending = false;
    m_moving = false;
    const uint32_t hit = hitTest(event->position().toPoint());
    const uint32_t pressed = m_pressedButton;
    m_pressedButton = NoButton;
    m_hoverButton = hit;
    update();
    // A press that ends outside its button does nothing.
    if (pressed != NoButton && pressed == hit)
        _postButtonCommand(pressed);
}

void KolvaMainCaptionView::leaveEvent(QEvent* event)
{
    // Clearing the press as well means a press carried out of the caption no longer fires on
    // release, since mouseReleaseEvent then sees NoButton.
    if (m_hoverButton != NoButton || m_pressedButton != NoButton) {
        m_hoverButton = NoButton;
        m_pressedButton = NoButton;
        update();
    }
    KolvaWindowBase::leaveEvent(event);
}

void KolvaMainCaptionView::_postButtonCommand(uint32_t button)
{
    // Each button maps to a WM_SYSCOMMAND posted to the frame, the same commands the system menu
    // posts.
    switch (button) {
    case MinimizeButton:
        m_frame->postMessage(WM_SYSCOMMAND, SC_MINIMIZE);
        break;
    case MaximizeButton:
        m_frame->postMessage(WM_SYSCOMMAND, m_frame->isMaximized() ? SC_RESTORE : SC_MAXIMIZE);
        break;
    case CloseButton:
        m_frame->postMessage(WM_SYSCOMMAND, SC_CLOSE);
        break;
    default:
        break;
    }
}

void KolvaMainCaptionView::_showSystemMenu(const QPoint& globalPos)
{
    // The menu deletes itself when closed, and popup returns at once without waiting for a choice.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const bool maximized = m_frame->isMaximized();
    const KolvaWindowHandle frame = m_frame->handle();
    // The by-reference captures serve only while building; each triggered handler copies the frame
    // handle and command, since it runs after this function returns, and dies with the menu.
    auto addCommand = [&](const QString& text, uintptr_t command, bool enabled) {
        QAction* action = menu->addAction(text);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, menu,
                [frame, command] { KolvaWindowBase::s_postMessage(frame, WM_SYSCOMMAND, command); });
    };
    // Restore is enabled only when maximized and maximize only when not; & marks each item's
    // access key.
    addCommand(QStringLiteral("元のサイズに戻す(&R)"), SC_RESTORE, maximized);
    addCommand(QStringLiteral("最小化(&N)"), SC_MINIMIZE, true);
    addCommand(QStringLiteral("最大化(&X)"), SC_MAXIMIZE, !maximized);
    menu->addSeparator();
    addCommand(QStringLiteral("閉じる(&C)"), SC_CLOSE, true);
    menu->popup(globalPos);
}
