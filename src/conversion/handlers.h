// The window's handlers: type and width selection, and the conversion run.
#pragma once

typedef struct _GtkWidget GtkWidget;

namespace torbelk {

void btnType(GtkWidget* button, void*);
void btnSize(GtkWidget* button, void*);
void SizeH(GtkWidget*, void*);
// Converts every picture with the window alive, then ends the program.
void Convert(GtkWidget*, void*);

// The conversion run itself: one morvex per measured picture, each waited
// for, with its two report lines before it.
void convert_all();

}  // namespace torbelk
