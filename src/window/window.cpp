#include "window/window.h"

#include <libintl.h>

#include "conversion/handlers.h"
#include "helpers/state.h"
#include "kit/kit.h"
#include "window/placement.h"

// Marks a text for the message catalogue without translating it here.
#define N_(text) text

namespace torbelk {

namespace {

void quit_handler(GtkWidget*, void*) {
  QUIT();
}

Text translated(const Text& text) {
  return Text(gettext(text.c_str()));
}

}  // namespace

void build_window() {
  ProgramState& s = state;
  // TRANSLATORS: grid labels, one per word. A clicked label is taken as the
  // chosen output type, so keep each word as it is.
  TextList ExtO = split(N_("png jpg bmp ico tiff"), ' ');
  // TRANSLATORS: grid labels, one per word. A clicked label is taken as the
  // chosen width in pixels, so keep each word as it is.
  TextList Sz1 = split(N_("16 20 22 24 32"), ' ');
  // TRANSLATORS: grid labels, one per word; keep each as it is (a width).
  TextList Sz2 = split(N_("36 48 64 72 96"), ' ');
  // TRANSLATORS: grid labels, one per word; keep each as it is (a width).
  TextList Sz3 = split(N_("128 256 1280 1440 1920"), ' ');
  int Sz = static_cast<int>(Sz3.size());

  find_window_position();

  const int btnW = 40;
  const int btnH = 25;
  // TRANSLATORS: the window title; keep its leading space.
  const Text Title = N_(" TorBelk");
  const int winW = btnW * 4 + 10;
  const int winH = 240;

  keep_window_on_screen(winW, winH);

  s.win_ = WINDOW(translated(Title), winW, winH);
  move_window();

  auto put = [&](Handle widget, int x, int y, Handler handler) {
    ATTACH(s.win_, widget, x, y);
    if (handler) CALLBACK(widget, handler);
    return widget;
  };

  put(MARK("Type      Width    Height", winW - 5, btnH), 5, 160, nullptr);
  // The value texts come from file names and commands: shown literally.
  s.lblType_ = put(MARK(markup_escape(s.inExt), btnW, btnH), 5, 180, nullptr);
  s.txtW_ = put(HUGENTRY(s.W, 50, btnH), winW - 110, 180, SizeH);
  s.lblH_ = put(MARK(markup_escape(s.H), 50, btnH), winW - 60, 180, nullptr);
  put(STOCK("gtk-convert", 85, btnH), 0, winH - btnH, Convert);
  s.cancel_ = put(STOCK("gtk-cancel", 75, btnH), 90, winH - btnH, quit_handler);
  put(MARK("Type        Width Pixels     ", winW, btnH), 0, 0, nullptr);

  for (int i = 0; i < Sz; ++i) {
    int btnY = (i + 1) * btnH;
    put(BUTTON(translated(ExtO[i]), btnW, btnH), 0, btnY, btnType);
    put(BUTTON(translated(Sz1[i]), btnW, btnH), btnW + 5, btnY, btnSize);
    put(BUTTON(translated(Sz2[i]), btnW, btnH), btnW * 2 + 5, btnY, btnSize);
    put(BUTTON(translated(Sz3[i]), btnW + 5, btnH), btnW * 3 + 5, btnY, btnSize);
  }
}

}  // namespace torbelk
