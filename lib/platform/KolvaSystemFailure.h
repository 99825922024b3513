// A failed system call as an exception: the text the call's site gave it and the number that
// failed (the HRESULT, and the errno value it was made from when there was one), so that the
// cause a user reads comes from the number, never from the words of a message.
//
// A std::runtime_error, so every handler that shows or logs a failure still catches it. Two
// forms: a diagnostic text ("<source file>(<line>): <expression>\n<system message>"), which is
// for the debug output and never what a user reads, and an operation's own text that already
// names its cause in Japanese, which is shown as it is.
//
// Immutable; any thread.
#pragma once

#include "platform/KolvaHresult.h"

#include <stdexcept>
#include <string>

class KolvaSystemFailure : public std::runtime_error {
public:
    enum class Form {
        Diagnostic, // what() names a source position: the user reads another text with the cause
        UserText,   // what() is the operation's own Japanese text with its cause
    };

    // error: the errno value hr was made from, 0 when the failure came as an HRESULT alone.
    KolvaSystemFailure(const std::string& text, HRESULT hr, int error, Form form);

    HRESULT hr() const { return m_hr; }
    int error() const { return m_error; }
    Form form() const { return m_form; }

private:
    HRESULT m_hr;
    int m_error;
    Form m_form;
};
