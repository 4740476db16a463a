// Mirrors of the message enumerations the pages compare against, and the event-type ranges of
// the monitoring categories (walked in the order device, wifi, internet; every other monitoring
// event type belongs to "apps").
(function () {
  'use strict';

  window.PopupPlacement = Object.freeze({
    UNSPECIFIED: 0,
    CENTER: 1,
    TOP_RIGHT: 2,
    BOTTOM_RIGHT: 3,
  });

  window.ProductType = Object.freeze({
    UNSPECIFIED: 0,
    DLP_INLINE: 1,
    DLP_ENDPOINT: 2,
    VANTOR: 3,
  });

  window.ExemptionStatus = Object.freeze({
    UNSPECIFIED: 0,
    PENDING: 1,
    APPROVED: 2,
    DENIED: 3,
    EXPIRED: 4,
    AUTO_GRANTED: 5,
  });

  window.VantorEventCategory = Object.freeze({
    device: Object.freeze({ min: 1000, max: 1009 }),
    wifi: Object.freeze({ min: 1010, max: 1019 }),
    internet: Object.freeze({ min: 1020, max: 1029 }),
  });
})();
