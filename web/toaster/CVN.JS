/* The Corvane namespace: product and system facts the host may give, with their defaults. */
var Corvane = Corvane || {};
Corvane.initialized = false;
Corvane.utils = {
  getProductSku: function () {
    try {
      return window.external.getProductSku();
    } catch (e) {
      return "standard";
    }
  },
  getOSStr: function () {
    try {
      return window.external.getOSStr();
    } catch (e) {
      return "win2k";
    }
  },
  getIsToolVisible: function (tool) {
    try {
      return window.external.getIsToolVisible(tool);
    } catch (e) {
      return true;
    }
  }
};
Corvane.initialized = true;
