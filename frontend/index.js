// Placeholder page: hands over from the splash screen once loaded.
window.addEventListener('load', function () {
  var z = window.__ZELVIO__;
  if (z && !window.__ZELVIO_HOLD_SPLASH__) z.invoke('close_splashscreen', {});
});
