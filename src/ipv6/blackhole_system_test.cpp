int placeholder_bh;
