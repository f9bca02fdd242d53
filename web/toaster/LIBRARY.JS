/* Start of the hints page: the helper scripts, the host's load call and language file, and no
 * text selection or dragging. Every host call may fail (the host need not provide it). */
var Library = {
  addScript: function (src) {
    try {
      var script = document.createElement("script");
      script.type = "text/javascript";
      script.src = src;
      document.getElementsByTagName("head")[0].appendChild(script);
    } catch (e) {
      // The page goes on without it.
    }
  },

  resourceUri: function (uri) {
    try {
      return window.external.getResourceUri(uri);
    } catch (e) {
      return uri;
    }
  },

  onLoad: function () {
    Library.addScript("RESOURCEMANAGER.JS");
    Library.addScript("CVN.JS");
    try {
      window.external.DoOnWindowLoad();
    } catch (e) {
      // ignored
    }
    try {
      Library.addScript(Library.resourceUri("lang.js"));
      SetLanguage("");
    } catch (e2) {
      // The hints page has no language file of its own.
    }
    document.onselectstart = function () { return false; };
    document.ondragstart = function () { return false; };
  }
};

if (window.addEventListener) window.addEventListener("load", Library.onLoad, false);
else if (window.attachEvent) window.attachEvent("onload", Library.onLoad);
