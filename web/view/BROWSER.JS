/* A browser-detection object: BrowserDetect.init() fills browser, version and OS from the user
 * agent. Kept in the library for pages of the maker's site; the scan page does not load it. */
var BrowserDetect = {
  init: function () {
    this.browser = this.searchString(this.dataBrowser) || "An unknown browser";
    this.version = this.searchVersion(navigator.userAgent) || this.searchVersion(navigator.appVersion) || "an unknown version";
    this.OS = this.searchString(this.dataOS) || "an unknown OS";
  },
  searchString: function (data) {
    for (var i = 0; i < data.length; i++) {
      var dataString = data[i].string;
      this.versionSearchString = data[i].versionSearch || data[i].identity;
      if (dataString && dataString.indexOf(data[i].subString) !== -1) return data[i].identity;
    }
    return null;
  },
  searchVersion: function (dataString) {
    var index = String(dataString || "").indexOf(this.versionSearchString);
    if (index === -1) return null;
    return parseFloat(dataString.substring(index + this.versionSearchString.length + 1));
  },
  dataBrowser: [
    { string: navigator.userAgent, subString: "Edg", identity: "Edge" },
    { string: navigator.userAgent, subString: "Chrome", identity: "Chrome" },
    { string: navigator.userAgent, subString: "Firefox", identity: "Firefox" },
    { string: navigator.vendor, subString: "Apple", identity: "Safari", versionSearch: "Version" },
    { string: navigator.userAgent, subString: "MSIE", identity: "Explorer", versionSearch: "MSIE" },
    { string: navigator.userAgent, subString: "Trident", identity: "Explorer", versionSearch: "rv" },
    { string: navigator.userAgent, subString: "Opera", identity: "Opera", versionSearch: "Version" }
  ],
  dataOS: [
    { string: navigator.platform, subString: "Win", identity: "Windows" },
    { string: navigator.platform, subString: "Mac", identity: "Mac" },
    { string: navigator.userAgent, subString: "iPhone", identity: "iPhone/iPod" },
    { string: navigator.platform, subString: "Linux", identity: "Linux" }
  ]
};
