// The launcher's applications button at the size it asks for, painted on an offscreen
// cairo surface (pressed and up in turn, with the backdrops it keeps), against a plain
// fill of the same size with the same name drawn in the same face.
// bench-target: BM_AppsButtonPaint time/BM_FillAndText <= 3 -- the button's nine painting steps against one fill and its text
#include <benchmark/benchmark.h>
#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtkmm/main.h>

#include "appsButton.h"
#include "luiTuvexSupport.h"

namespace {

const char kName[] = "Windows Server 2019";
int kW, kH;   // the size the button asks for with this name

void
BM_AppsButtonPaint(benchmark::State &state)
{
   auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, kW, kH);
   auto icon = tuvexHelper::AppsButton::IconSurface(
      lui::pixbuf::Get(lui::pixbuf::sVm, Gtk::ICON_SIZE_BUTTON));
   // As the button keeps them: one backdrop for each state.
   tuvexHelper::AppsButton::Backdrop kept[2];
   bool pressed = false;
   for (auto _ : state) {
      auto cr = Cairo::Context::create(surface);
      tuvexHelper::AppsButton::Paint(cr, kW, kH, cui::Color{0xcc, 0, 0}, kName, icon,
                                     pressed, false, &kept[pressed ? 1 : 0]);
      pressed = !pressed;
      surface->flush();
   }
}
BENCHMARK(BM_AppsButtonPaint)->Unit(benchmark::kMicrosecond);

void
BM_FillAndText(benchmark::State &state)
{
   auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, kW, kH);
   for (auto _ : state) {
      auto cr = Cairo::Context::create(surface);
      cr->rectangle(0, 0, kW, kH);
      cr->set_source_rgb(0.8, 0, 0);
      cr->fill();
      cr->select_font_face("Sans", Cairo::FONT_SLANT_ITALIC, Cairo::FONT_WEIGHT_BOLD);
      cr->set_font_size(12.0);
      cr->move_to(30, 20);
      cr->set_source_rgb(1, 1, 1);
      cr->show_text(kName);
      surface->flush();
   }
}
BENCHMARK(BM_FillAndText)->Unit(benchmark::kMicrosecond);

} // namespace

int
main(int argc, char **argv)
{
   // The pixbuf wrappers without a display: gtkmm's types only.
   Gtk::Main::init_gtkmm_internals();
   tuvexHelper::AppsButton::Measure(kName, lui::pixbuf::Get(lui::pixbuf::sVm,
                                                            Gtk::ICON_SIZE_BUTTON), &kW, &kH);
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
