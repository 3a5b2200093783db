# Writes the AppStream metainfo of the window program from its template. The screenshot is
# the README's first picture, under SCREENSHOT_BASE_URL (the web address of the folder that
# holds README.md); AppStream takes only web addresses, so without one there is no screenshot.
# Run with -DTEMPLATE= -DOUTPUT= -DID= -DVERSION= -DDATE= [-DSCREENSHOT_BASE_URL=], or include
# it with those variables set.
set(SCREENSHOTS "")
if(SCREENSHOT_BASE_URL)
  string(REGEX REPLACE "/+$" "" base "${SCREENSHOT_BASE_URL}")
  string(CONCAT SCREENSHOTS
    "  <screenshots>\n"
    "    <screenshot type=\"default\">\n"
    "      <caption>The network page while the router fetches a firmware image</caption>\n"
    "      <image>${base}/docs/ostrel-network-transfer.png</image>\n"
    "    </screenshot>\n"
    "  </screenshots>\n")
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
