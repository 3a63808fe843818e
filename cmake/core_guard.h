/* Force-included into every core library translation unit. The update engine and its
   records must build and run without a GUI toolkit; only app/ may use one. */
#if defined(QT_CORE_LIB) || defined(QT_GUI_LIB) || defined(QT_WIDGETS_LIB) || defined(QT_VERSION)
#error "a core library must not depend on Qt"
#endif
