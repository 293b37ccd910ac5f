// The sign-in screen: the brand panel with the exit button, the form that signs in through the controller
// (whose service client stores the access token), and the links to create an account or reset a password on the
// configured server. A successful sign-in hands over to the main window.
#include "desktop/login_screen.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "desktop/app.h"
#include "desktop/page_parts.h"
#include "util/text.h"

namespace halvane::desktop {
namespace {

QLabel* text_label(QWidget* parent, const QString& text, const QFont& font, const QString& color) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setStyleSheet(QString("color: %1;").arg(color));
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// The heading's font: 31 points, smaller only where the installed family is too wide for the brand panel.
QFont heading_font(int room) {
    QFont font = ui_font(Face::semibold, 31);
    for (double points = 31; points > 20; points -= 1) {
        font.setPointSizeF(points);
        if (QFontMetrics(font).horizontalAdvance("Backup that stays") <= room) break;
    }
    return font;
}

// The host of an origin such as "https://backup.halvane.com"; the origin itself when it has none.
QString host_of(const char* origin) {
    const QUrl url(QString::fromUtf8(origin));
    return url.host().isEmpty() ? QString::fromUtf8(origin) : url.host();
}

}  // namespace

LoginScreen::LoginScreen(HalvaneApp& app, QWidget* parent, const std::string& error) : QWidget(parent), _app(app) {
    fill_background(this, QColor(COLORS.bg));
    QWidget* frame = this;
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // The brand panel.
    auto* brand = new QWidget(frame);
    fill_background(brand, QColor("#0a1b2d"));
    brand->setFixedWidth(510);
    row->addWidget(brand);
    auto* story = new QVBoxLayout(brand);
    story->setContentsMargins(58, 55, 58, 30);
    story->setSpacing(0);
    auto* mark = new QLabel(brand);
    if (!app.logo().isNull()) mark->setPixmap(QPixmap::fromImage(app.logo()));
    story->addWidget(mark, 0, Qt::AlignLeft);
    story->addSpacing(80);
    story->addWidget(text_label(brand, "Backup that stays\nout of your way.", heading_font(510 - 2 * 58), "#ffffff"));
    story->addSpacing(22);
    story->addWidget(
        text_label(brand, "Changed chunks only. Encrypted before transfer.\nManaged through your Halvane account.",
                   ui_font(Face::regular, 11), "#a2b7ce"));
    story->addStretch(1);
    story->addWidget(make_button(
                         this, brand, "Exit Halvane\xe2\x80\xa6", [&app] { app.exit_app(); }, true),
                     0, Qt::AlignLeft);

    // The form column.
    auto* form = new QWidget(frame);
    fill_background(form, QColor(COLORS.bg));
    row->addWidget(form, 1);
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(80, 145, 80, 12);
    column->setSpacing(0);
    column->addWidget(text_label(form, "SIGN IN", ui_font(Face::bold, 9), COLORS.blue));
    column->addSpacing(9);
    column->addWidget(text_label(form, "Welcome back", ui_font(Face::semibold, 25), COLORS.text));
    if (!error.empty()) {
        column->addSpacing(18);
        auto* box = new QLabel(QString::fromStdString(error), form);
        box->setFont(ui_font(Face::regular, 9));
        box->setWordWrap(true);
        box->setStyleSheet("QLabel { background: #351a25; color: #ff9caa; padding: 9px 12px; }");
        box->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // The text wraps at 420 pixels while the box spans the column.
        auto* holder = new QWidget(form);
        fill_background(holder, QColor("#351a25"));
        auto* inside = new QHBoxLayout(holder);
        inside->setContentsMargins(0, 0, 0, 0);
        inside->setSpacing(0);
        box->setMaximumWidth(420 + 24);
        inside->addWidget(box, 1);
        inside->addStretch(0);
        column->addWidget(holder);
        _error = box;
    }
    _email = _field(form, "Email address", false);
    _password = _field(form, "Password", true);
    connect(_password, &QLineEdit::returnPressed, this, &LoginScreen::login);
    column->addSpacing(26);
    _button = make_button(this, form, "Sign in", [this] { login(); });
    _button->fill_width = true;  // as wide as the form column
    _button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(_button);
    column->addSpacing(20);
    QLabel* site = text_label(form, "Create accounts and manage plans at " + host_of(DEFAULT_SERVER_URL),
                              ui_font(Face::regular, 9), COLORS.muted);
    // On a small screen at a large display scale the column is narrower than the line: it wraps, never clips.
    site->setWordWrap(true);
    column->addWidget(site);
    column->addSpacing(12);

    auto* links = new QHBoxLayout();
    links->setSpacing(14);
    const std::pair<const char*, const char*> pages[] = {{"Create account", "/register"},
                                                         {"Forgot password?", "/forgot-password"}};
    for (const auto& [label, path] : pages) {
        auto* link = new QPushButton(label, form);
        link->setFlat(true);
        link->setCursor(Qt::PointingHandCursor);
        link->setFont(ui_font(Face::semibold, 9));
        link->setStyleSheet(QString("QPushButton { color: %1; background: %2; border: none; padding: 2px 0px; }"
                                    " QPushButton:hover { text-decoration: underline; }")
                                .arg(COLORS.blue, COLORS.bg));
        // The origin is read at the click: the links follow the configured server, which may change.
        const std::string suffix = path;
        connect(link, &QPushButton::clicked, this, [&app, suffix] {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(app.config().server_url() + suffix)));
        });
        links->addWidget(link);
    }
    links->addStretch(1);
    column->addLayout(links);
    column->addStretch(1);
    _email->setFocus();
}

QLineEdit* LoginScreen::_field(QWidget* parent, const QString& label, bool masked) {
    auto* layout = static_cast<QBoxLayout*>(parent->layout());
    layout->addSpacing(21);
    auto* caption = text_label(parent, label, ui_font(Face::semibold, 9), COLORS.text);
    layout->addWidget(caption);
    layout->addSpacing(7);
    auto* entry = new QLineEdit(parent);
    entry->setFont(ui_font(Face::regular, 11));
    entry->setFrame(false);
    entry->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; padding: 11px 12px;"
                                 " selection-background-color: %5; selection-color: %2; }"
                                 " QLineEdit:focus { border: 1px solid %4; }")
                             .arg(COLORS.panel, COLORS.text, COLORS.line, COLORS.blue, COLORS.panel2));
    if (masked) {
        entry->setEchoMode(QLineEdit::Password);
        // "•" in place of each typed character, whatever the platform style would choose.
        entry->setStyleSheet(entry->styleSheet() + " QLineEdit { lineedit-password-character: 8226; }");
    }
    caption->setBuddy(entry);
    layout->addWidget(entry);
    return entry;
}

void LoginScreen::set_email(const QString& email) { _email->setText(email); }

void LoginScreen::set_password(const QString& password) { _password->setText(password); }

void LoginScreen::login() {
    // Return in the password field reaches here even while a sign-in is under way.
    if (!_button->isEnabled()) return;
    const std::string email = trim(_email->text().toStdString());
    const std::string password = _password->text().toStdString();
    if (email.empty() || password.empty()) {
        _app.dialogs().show_warning("Sign in", "Enter your email and password.");
        return;
    }
    _button->setEnabled(false);
    _button->set_text("Signing in\xe2\x80\xa6");
    QPointer<LoginScreen> guard(this);
    _app.connection().sign_in(email, password, [guard] {
        if (!guard) return;
        guard->_button->setEnabled(true);
        guard->_button->set_text("Sign in");
    });
}

}  // namespace halvane::desktop
