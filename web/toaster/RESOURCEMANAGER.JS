/* Where the hints page's resources are: the host may map a name to another address. */
var ResourceManager = {
  getResourceUri: function (uri) {
    try {
      return window.external.getResourceUri(uri);
    } catch (e) {
      return uri;
    }
  }
};
