#pragma once

#include "vellum/box.h"

namespace tarvex {

// The clipboard history over its encrypted box. Placeholder until clipboard sharing is built.
class ClipboardRepository
{
public:
    explicit ClipboardRepository(vellum::Box &box) : m_box(box) {}

private:
    [[maybe_unused]] vellum::Box &m_box;
};

} // namespace tarvex
