// The exception of a failed system call, with its number.
#include "platform/KolvaSystemFailure.h"

KolvaSystemFailure::KolvaSystemFailure(const std::string& text, HRESULT hr, int error, Form form)
    : std::runtime_error(text), m_hr(hr), m_error(error), m_form(form)
{
}
