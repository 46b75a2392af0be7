/*
 * lui::Spacer: an empty widget that asks for exactly the size it is given, to indent or
 * separate other widgets. It draws nothing and has no window of its own.
 */
#ifndef RODEVIVEROZ_LUI_SPACER_H
#define RODEVIVEROZ_LUI_SPACER_H

#include <gtkmm/widget.h>

namespace lui {

class Spacer : public Gtk::Widget {
public:
   Spacer(int width, int height);
   virtual ~Spacer();

   void SetWidth(int width);
   void SetHeight(int height);

protected:
   void on_size_request(Gtk::Requisition *requisition) override;

private:
   int mWidth;
   int mHeight;
};

} // namespace lui

#endif /* RODEVIVEROZ_LUI_SPACER_H */
