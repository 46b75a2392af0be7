#include "luiSpacer.h"

namespace lui {

Spacer::Spacer(int width, int height)
   : mWidth(width),
     mHeight(height)
{
   set_flags(Gtk::NO_WINDOW);
}

Spacer::~Spacer()
{
}

void
Spacer::SetWidth(int width)
{
   mWidth = width;
   queue_resize();
}

void
Spacer::SetHeight(int height)
{
   mHeight = height;
   queue_resize();
}

void
Spacer::on_size_request(Gtk::Requisition *requisition)
{
   requisition->width = mWidth;
   requisition->height = mHeight;
}

} // namespace lui
